// The voice token call against the testbed relay, one answer per switch of the
// relay: a token, 200 without one, 400 (an answer without token) and 500.
#include "voice/token.hpp"

#include "net/http_client.hpp"
#include "net/loop.hpp"
#include "support/testbed_account.hpp"
#include "support/testbed_process.hpp"
#include "test_credentials.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::test;
namespace json = boost::json;

namespace {

struct VoiceTokenRelay : ::testing::Test {
    TestRelay relay;
    boost::asio::io_context io;
    net::HttpClient http{io.get_executor()};
    std::unique_ptr<TestbedAccount> account;

    void SetUp() override { account = std::make_unique<TestbedAccount>(io, relay.url(), kSecret); }

    void mode(const char* m) {
        net::HttpRequest request;
        request.method = "POST";
        request.url = relay.adminUrl() + "/voice-token";
        request.headers = {{"Content-Type", "application/json"}};
        request.body = json::serialize(json::object{{"mode", m}});
        ASSERT_EQ(await(io, http.request(request)).status, 200u);
    }
    voice::TokenRequest request(std::string agentId = "agent-7") {
        return {&http, relay.url(), account->token(), "", std::move(agentId)};
    }
};

TEST_F(VoiceTokenRelay, EachAnswer) {
    auto withToken = await(io, voice::fetchVoiceToken(request()));
    ASSERT_TRUE(withToken.token);
    EXPECT_EQ(withToken.token->rfind("voice_", 0), 0u);
    EXPECT_EQ(withToken.agentId, "agent-7");

    mode("no-token");
    auto without = await(io, voice::fetchVoiceToken(request()));
    EXPECT_FALSE(without.token);
    EXPECT_EQ(without.agentId, "agent-7");

    mode("refuse");
    auto refused = await(io, voice::fetchVoiceToken(request()));
    EXPECT_FALSE(refused.token);
    EXPECT_FALSE(refused.agentId);

    const std::pair<const char*, std::string> failures[] = {{"fail", "Voice token request failed: 500"}};
    for (const auto& [m, text] : failures) {
        mode(m);
        try {
            await(io, voice::fetchVoiceToken(request()));
            ADD_FAILURE() << "no failure for " << m;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    }
    // No agent: no call at all.
    try {
        await(io, voice::fetchVoiceToken(request("")));
        ADD_FAILURE() << "no failure without agent id";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Agent ID not configured");
    }
}

}  // namespace
