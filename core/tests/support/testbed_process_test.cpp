// The testbed plumbing itself: a relay that greets, and a simulated machine
// that comes online for an account.
#include "net/http_client.hpp"
#include "net/loop.hpp"
#include "support/testbed_process.hpp"
#include "test_credentials.hpp"

#include <gtest/gtest.h>

namespace quorvel::test {

TEST(TestbedProcess, RelayGreetsAndMachineComesOnline) {
    TestRelay relay;
    boost::asio::io_context io;
    net::HttpClient http(io.get_executor());
    net::HttpRequest request;
    request.url = relay.url() + "/";
    auto response = await(io, http.request(request));
    EXPECT_EQ(response.status, 200u);
    EXPECT_NE(response.body.find("Welcome to Quorvel Server!"), std::string::npos);

    TestMachine::Options options;
    options.relayUrl = relay.url();
    options.secret = kSecret;
    TestMachine machine(options);
    machine.waitOnline();
    EXPECT_FALSE(machine.machineId().empty());
    EXPECT_FALSE(machine.sandbox().empty());
}

}  // namespace quorvel::test
