// Linking outside services: what each answer means, and the calls against the
// testbed relay. A refusal must end the call at once; only failures that may
// pass are tried again.
#include "server/connect_api.hpp"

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
using server::ConnectOutcome;
using namespace std::chrono_literals;

namespace {

// One row of the answer table. A null service selects githubParamsOutcome; any other value selects
// disconnectOutcome for that service. The row then gives the HTTP status, the raw body, and the
// kind and error text expected back.
struct Case {
    const char* service;  // null: the GitHub sign-in parameters
    unsigned status;
    const char* body;  // JSON, or text that is not
    ConnectOutcome::Kind kind;
    const char* error;
};

// Checks the pure mapping from status and body to an outcome, with no network. In these rows 5xx
// and 429 are Transient and other failing statuses are Refused. A body's "error" string, where
// given, becomes the text. A 200 without "success":true or without a non-empty url is still a
// refusal.
TEST(ConnectOutcome, EachAnswerMapsToItsText) {
    const Case cases[] = {
        {nullptr, 200, R"({"url":"https://example.com/oauth"})", ConnectOutcome::Success, ""},
        {nullptr, 400, R"({"error":"Not set up here"})", ConnectOutcome::Refused, "Not set up here"},
        {nullptr, 400, "not json", ConnectOutcome::Refused, "GitHub OAuth not configured"},
        {nullptr, 403, "{}", ConnectOutcome::Refused, "Failed to get GitHub OAuth params: 403"},
        {nullptr, 503, "{}", ConnectOutcome::Transient, "Failed to get GitHub OAuth params: 503"},
        {nullptr, 200, R"({"url":""})", ConnectOutcome::Refused,
         "Failed to get GitHub OAuth params: the answer has no address"},
        {"github", 200, R"({"success":true})", ConnectOutcome::Success, ""},
        {"github", 404, "{}", ConnectOutcome::Refused, "GitHub account not connected"},
        {"github", 200, R"({"success":false})", ConnectOutcome::Refused, "Failed to disconnect GitHub account"},
        {"github", 400, "{}", ConnectOutcome::Refused, "Failed to disconnect GitHub: 400"},
        {"github", 429, "{}", ConnectOutcome::Transient, "Failed to disconnect GitHub: 429"},
        {"anthropic", 404, R"({"error":"gone"})", ConnectOutcome::Refused, "gone"},
        {"anthropic", 404, "", ConnectOutcome::Refused, "anthropic account not connected"},
        {"openai", 200, "{}", ConnectOutcome::Refused, "Failed to disconnect openai account"},
        {"gemini", 500, "{}", ConnectOutcome::Transient, "Failed to disconnect gemini: 500"},
    };
    // Each row is parsed on its own. A parse failure is passed on as a null pointer rather than
    // thrown, so "not json" and the empty body test the no-JSON path.
    for (const auto& c : cases) {
        boost::system::error_code ec;
        json::value body = json::parse(c.body, ec);
        const json::value* given = ec ? nullptr : &body;
        auto outcome = c.service ? server::disconnectOutcome(c.service, c.status, given)
                                 : server::githubParamsOutcome(c.status, given);
        // All rows share one loop, so the service, status and body are printed with any failed
        // expectation.
        SCOPED_TRACE(std::string(c.service ? c.service : "params") + " " + std::to_string(c.status) + " " + c.body);
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(outcome.error, c.error);
    }
}

// Fixture with a running testbed relay, an HTTP client on a local io_context, and an account
// registered on that relay.
struct ConnectRelay : ::testing::Test {
    TestRelay relay;
    boost::asio::io_context io;
    net::HttpClient http{io.get_executor()};
    std::unique_ptr<TestbedAccount> account;

    // gtest builds a new fixture for each test, so each test gets its own account and token.
    void SetUp() override { account = std::make_unique<TestbedAccount>(io, relay.url(), kSecret); }

    // Waits that would outlast the test's limit: a retried refusal shows as a time-out.
    server::ConnectEndpoint endpoint(std::vector<std::chrono::milliseconds> waits = {60s}) {
        // The endpoint keeps a pointer to the fixture's HTTP client, so it must not outlive the
        // fixture.
        return {&http, relay.url(), account->token(), std::move(waits)};
    }
    // Runs the call with a 10 s cap. It returns the ConnectError text, or an empty string on
    // success. Any other exception is not caught here and fails the test.
    std::string failure(boost::asio::awaitable<void> call) {
        try {
            await(io, std::move(call), 10s);
        } catch (const server::ConnectError& e) {
            return e.what();
        }
        return "";
    }
    // Arranges relay state, such as linked accounts or injected faults, through the admin address.
    // A non-200 answer records a fatal failure and returns from this helper.
    void admin(const std::string& method, const std::string& path, json::value body) {
        net::HttpRequest request;
        request.method = method;
        request.url = relay.adminUrl() + path;
        request.headers = {{"Content-Type", "application/json"}};
        request.body = json::serialize(body);
        ASSERT_EQ(await(io, http.request(request)).status, 200u);
    }
};

// The new account has no GitHub sign-in set up and no linked services, so each call is refused.
// With the default single 60 s wait, getting the text inside 10 s shows no retry took place.
TEST_F(ConnectRelay, RefusalsEndAtOnceWithTheirText) {
    std::string url;
    auto where = endpoint();
    // The coroutine captures by reference. `where` and `url` stay alive because failure() awaits
    // the call to its end.
    auto params = [&]() -> boost::asio::awaitable<void> { url = co_await server::githubOAuthUrl(where); };
    EXPECT_EQ(failure(params()), "GitHub OAuth not configured");
    EXPECT_EQ(failure(server::disconnectService(endpoint(), "github")), "GitHub account not connected");
    EXPECT_EQ(failure(server::disconnectService(endpoint(), "anthropic")), "anthropic account not connected");
}

// Links a GitHub user, then injects two HTTP 500 faults. Three 10 ms waits let the disconnect
// outlast both faults and succeed, after which the profile's github field is null.
TEST_F(ConnectRelay, PassingFailuresAreTriedAgainThenTheCallSucceeds) {
    const auto id = std::string(account->call("GET", "/v1/account/profile").at("id").as_string());
    admin("POST", "/accounts/" + id + "/github", {{"username", "octo"}});
    admin("POST", "/faults", {{"kind", "http-500"}, {"count", 2}});
    EXPECT_EQ(failure(server::disconnectService(endpoint({10ms, 10ms, 10ms}), "github")), "");
    EXPECT_TRUE(account->call("GET", "/v1/account/profile").at("github").is_null());

    // Without attempts left the last passing failure is reported.
    admin("POST", "/faults", {{"kind", "http-500"}, {"count", 3}});
    // With only one wait, the three injected faults outlast every attempt. The last 500 is then
    // reported in the disconnect wording.
    EXPECT_EQ(failure(server::disconnectService(endpoint({10ms}), "github")), "Failed to disconnect GitHub: 500");
}

}  // namespace
