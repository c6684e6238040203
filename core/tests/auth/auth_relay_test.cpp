// Sign-in, linking and approvals through the bridge, against the testbed's
// relay: the same calls the screens make, with a fake credential store.
#include "app/core_app.hpp"
#include "auth/backup_key.hpp"
#include "auth/token.hpp"
#include "crypto/primitives.hpp"
#include "encoding/base64.hpp"
#include "net/http_client.hpp"
#include "net/loop.hpp"
#include "server/api_url.hpp"
#include "support/testbed_process.hpp"
#include "temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace json = boost::json;
using namespace quorvel;
using namespace std::chrono_literals;

namespace {

// One client of the account: a core with its own data folder and keyring.
struct Client {
    // Declared first so it is destroyed last (members go in reverse order), which keeps the data
    // folder in place for the whole life of app.
    test::TempDir dir;
    // Shared with the core through the options below, so a test can peek at what the core stored
    // without going through the bridge.
    std::shared_ptr<auth::FakeCredentialStore> keyring = std::make_shared<auth::FakeCredentialStore>();
    std::unique_ptr<app::CoreApp> app;
    // The connection id the bridge handed out in the constructor; every call and event for this
    // client goes through it.
    bridge::ClientId page = 0;
    // Every event the bridge pushed to this page, parsed, in arrival order; tests search it by
    // name and compare positions in it.
    std::vector<json::value> events;
    // Request ids count up from 1 per client, so no two requests of one client share an id.
    int nextId = 1;

    explicit Client(boost::asio::io_context& io) {
        app = std::make_unique<app::CoreApp>(io.get_executor(), app::HostInfo{"browser", {}},
                                             device::DeviceState::Options{dir.path(), keyring});
        // The callback captures this, so events land in this object's vector; the Client must stay
        // where it was built while the core runs.
        page = app->bridge().connect([this](std::string e) { events.push_back(json::parse(e)); });
    }

    // Sends a call; the slot fills with its result, or {"error": ...}.
    std::shared_ptr<std::optional<json::value>> start(std::string_view method, json::value params = json::object{}) {
        // Shared between the caller and the reply callback so it outlives this call; it stays
        // empty until the bridge answers, and tests run the loop until it fills.
        auto slot = std::make_shared<std::optional<json::value>>();
        json::object request{{"id", nextId++}, {"method", method}, {"params", std::move(params)}};
        // A reply holding "result" is stored as is; any other reply is wrapped as {"error": ...},
        // so callers tell failure by that key alone.
        app->bridge().handle(page, json::serialize(request), [slot](std::string r) {
            json::value parsed = json::parse(r);
            *slot = parsed.as_object().contains("result") ? parsed.at("result") : json::value{{"error", parsed.at("error")}};
        });
        return slot;
    }

    // Data of each event with this name, oldest first; an event without a string "event" field
    // throws.
    std::vector<json::value> eventsNamed(std::string_view name) const {
        std::vector<json::value> out;
        for (auto& e : events)
            if (e.at("event").as_string() == name) out.push_back(e.at("data"));
        return out;
    }

    // The core keeps its credentials as JSON under kCredentialsKey; nothing stored means nullopt,
    // which the tests read as signed out.
    std::optional<std::string> storedToken() const {
        auto stored = keyring->peek(auth::kCredentialsKey);
        if (!stored) return std::nullopt;
        return std::string(json::parse(*stored).at("token").as_string());
    }
};

// The relay starts per test, and one io_context drives every client and HTTP call, so a single
// runUntil advances them all.
struct AuthRelay : ::testing::Test {
    test::TestRelay relay;
    boost::asio::io_context io;

    // Runs the loop until the slot fills or the limit passes; on timeout it records a failure and
    // hands back an error object instead of an empty value.
    json::value finish(const std::shared_ptr<std::optional<json::value>>& slot, std::chrono::milliseconds limit = 20s) {
        EXPECT_TRUE(test::runUntil(io, [&] { return slot->has_value(); }, limit));
        return slot->value_or(json::value{{"error", "no reply"}});
    }
    // One call from start to reply, through finish with its default 20s limit.
    json::value call(Client& c, std::string_view method, json::value params = json::object{}) {
        return finish(c.start(method, std::move(params)));
    }
    // A user error's text, or "" when the call succeeded.
    std::string userError(Client& c, std::string_view method, json::value params = json::object{}) {
        json::value reply = call(c, method, std::move(params));
        // A reply that is not an object, or an object without "error", counts as success and
        // yields "".
        const json::value* error = reply.is_object() ? reply.as_object().if_contains("error") : nullptr;
        if (!error) return "";
        // Errors the screens show must carry user: true; otherwise the test fails here, yet the
        // message is still returned for the caller's check.
        EXPECT_TRUE(error->at("user").as_bool()) << json::serialize(*error);
        return std::string(error->at("message").as_string());
    }
    // A fresh client pointed at the test relay; the server.set reply must report isCustom as true.
    std::unique_ptr<Client> client() {
        auto c = std::make_unique<Client>(io);
        EXPECT_EQ(call(*c, "server.set", {{"url", relay.url()}}).at("isCustom"), true);
        return c;
    }
    // Creates a new account on the relay through the bridge, as the sign-up screen does.
    std::unique_ptr<Client> signedInClient() {
        auto c = client();
        EXPECT_EQ(call(*c, "auth.createAccount").at("signedIn"), true);
        return c;
    }
    // The terminal shows its link before its request reaches the relay.
    void waitUntilPending(const std::string& keyBase64Url) {
        // The link carries the key in base64url, while the status query takes standard base64,
        // percent-encoded because it may hold '+', '/' or '='.
        net::HttpClient http(io.get_executor());
        auto key = encoding::decodeBase64(keyBase64Url, encoding::Base64Variant::Base64Url);
        net::HttpRequest request;
        request.url = relay.url() + "/v1/auth/request/status?publicKey=" +
                      server::percentEncode(encoding::encodeBase64(key));
        // Up to 100 polls, 100ms apart (about 10s), until the body mentions "pending".
        for (int i = 0; i < 100; ++i) {
            auto response = test::await(io, http.request(request));
            if (response.body.find("\"pending\"") != std::string::npos) return;
            test::runFor(io, 100ms);
        }
        ADD_FAILURE() << "the terminal's request never reached the relay";
    }
    // Makes the relay's admin endpoint fail every request (percent 100) with HTTP 500 for
    // durationMs; the admin call itself must get 200.
    void injectFaults(int durationMs) {
        net::HttpClient http(io.get_executor());
        net::HttpRequest request;
        request.method = "POST";
        request.url = relay.adminUrl() + "/faults";
        request.headers = {{"Content-Type", "application/json"}};
        request.body = json::serialize(json::object{{"kind", "http-500"}, {"percent", 100}, {"durationMs", durationMs}});
        EXPECT_EQ(test::await(io, http.request(request)).status, 200u);
    }
    // Waits until the relay's faults have ended by themselves.
    bool faultsExpired() {
        net::HttpClient http(io.get_executor());
        net::HttpRequest request;
        request.url = relay.adminUrl() + "/faults";
        // Up to 200 polls, 50ms apart (about 10s); an empty "faults" array means they ended, and
        // false means they outlasted the polling.
        for (int i = 0; i < 200; ++i) {
            auto response = test::await(io, http.request(request));
            if (json::parse(response.body).at("faults").as_array().empty()) return true;
            test::runFor(io, 50ms);
        }
        return false;
    }
};

std::string withTypos(const std::string& backup) {
    std::string typed;
    for (char c : backup) {
        if (c == '-') typed += ' ';
        else if (c == 'O') typed += '0';
        else if (c == 'I') typed += '1';
        else typed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return typed;
}

}  // namespace

TEST_F(AuthRelay, CreateThenRestoreFromTheBackupFormOnAnotherDevice) {
    auto a = signedInClient();
    auto token = a->storedToken();
    ASSERT_TRUE(token);
    json::value account = call(*a, "auth.account");
    // The token's subject claim must equal the account's public id.
    EXPECT_EQ(account.at("publicId").as_string(), auth::parseToken(*token));
    EXPECT_EQ(account.at("anonId").as_string().size(), 16u);
    ASSERT_FALSE(a->eventsNamed("auth.changed").empty());
    EXPECT_EQ(a->eventsNamed("auth.changed").back().at("status"), "signedIn");
    // The page switches to the signed-in screens only once sync has its settings and profile.
    auto firstOf = [&](std::string_view name) {
        auto it = std::ranges::find_if(a->events, [&](const json::value& e) { return e.at("event").as_string() == name; });
        return it - a->events.begin();
    };
    EXPECT_GT(firstOf("auth.changed"), firstOf("settings.changed"));
    EXPECT_GT(firstOf("auth.changed"), firstOf("profile.changed"));
    // One account per device: creating another would drop the first secret.
    EXPECT_TRUE(call(*a, "auth.createAccount").as_object().contains("error"));

    std::string backup(call(*a, "auth.backupKey").at("text").as_string());
    // 62 characters: ten groups of five plus a final pair, joined by ten dashes.
    ASSERT_EQ(backup.size(), 62u);

    auto b = client();
    // Input that is only whitespace gets its own message, apart from the invalid-key one.
    EXPECT_EQ(userError(*b, "auth.restore", {{"text", "  \n"}}), "Please enter a secret key");
    // A malformed group set, no usable characters and a truncated backup all give one message.
    for (const std::string& bad : std::vector<std::string>{"AAAAA-BBBBB-CCCCC", "!!!", backup.substr(0, 50)})
        EXPECT_EQ(userError(*b, "auth.restore", {{"text", bad}}), "Invalid secret key. Please check and try again.");
    // Failed restores leave the keyring empty.
    EXPECT_FALSE(b->keyring->peek(auth::kCredentialsKey));

    EXPECT_EQ(userError(*b, "auth.restore", {{"text", withTypos(backup)}}), "");
    EXPECT_EQ(call(*b, "auth.account").at("publicId"), account.at("publicId"));
    // The restored device formats the same secret back into the very same text.
    EXPECT_EQ(call(*b, "auth.backupKey").at("text").as_string(), backup);

    // The base64url secret itself is accepted too, unless it holds a dash: then it reads as a backup form.
    auto c = client();
    std::string secret = auth::parseBackupSecretKey(backup);
    // The secret is random, so which branch runs differs between runs.
    if (secret.find('-') == std::string::npos) {
        EXPECT_EQ(userError(*c, "auth.restore", {{"text", secret}}), "");
        EXPECT_EQ(call(*c, "auth.account").at("publicId"), account.at("publicId"));
    } else {
        EXPECT_EQ(userError(*c, "auth.restore", {{"text", secret}}), "Invalid secret key. Please check and try again.");
    }
}

TEST_F(AuthRelay, LinkByQrCode) {
    auto a = signedInClient();
    auto b = client();
    // b is the new device: it shows the account link that a, already signed in, approves.
    json::value started = call(*b, "auth.linkStart");
    std::string url(started.at("url").as_string());
    ASSERT_TRUE(url.starts_with("quorvel:///account?")) << url;
    // The wait is started but not finished here; it keeps running while a approves below.
    auto wait = b->start("auth.linkWait", {{"linkId", started.at("linkId")}});
    // A first progress event with attempt 0 shows b has begun polling before any approval.
    ASSERT_TRUE(test::runUntil(io, [&] { return !b->eventsNamed("auth.linkProgress").empty(); }, 10s));
    EXPECT_EQ(b->eventsNamed("auth.linkProgress").front().at("attempt"), 0);

    EXPECT_EQ(userError(*a, "auth.approveAccount", {{"url", "quorvel://account?" + url.substr(19)}}),
              "Invalid authentication URL");
    // The right prefix with a key that cannot be used fails later, with the linking message
    // instead.
    EXPECT_EQ(userError(*a, "auth.approveAccount", {{"url", "quorvel:///account?AAAA"}}), "Failed to link device");
    EXPECT_EQ(userError(*a, "auth.approveAccount", {{"url", url}}), "");

    json::value done = finish(wait);
    EXPECT_EQ(done, (json::value{{"signedIn", true}, {"cancelled", false}}));
    // After approval both devices hold the same account and secret, so ids and backup texts match.
    EXPECT_EQ(call(*b, "auth.account").at("publicId"), call(*a, "auth.account").at("publicId"));
    EXPECT_EQ(call(*b, "auth.backupKey").at("text"), call(*a, "auth.backupKey").at("text"));
}

// Cancelling during the wait ends it within 3s as cancelled, not as an error, and stores nothing.
TEST_F(AuthRelay, LeavingTheLinkScreenEndsTheWaitSilently) {
    auto b = client();
    json::value started = call(*b, "auth.linkStart");
    auto wait = b->start("auth.linkWait", {{"linkId", started.at("linkId")}});
    ASSERT_TRUE(test::runUntil(io, [&] { return !b->eventsNamed("auth.linkProgress").empty(); }, 10s));
    call(*b, "auth.linkCancel", {{"linkId", started.at("linkId")}});
    EXPECT_EQ(finish(wait, 3s), (json::value{{"signedIn", false}, {"cancelled", true}}));
    EXPECT_FALSE(b->keyring->peek(auth::kCredentialsKey));
}

TEST_F(AuthRelay, ApproveTerminalsOfBothVersions) {
    auto a = signedInClient();
    for (const char* version : {"v1", "v2"}) {
        SCOPED_TRACE(version);
        test::TestMachine::Options options;
        options.relayUrl = relay.url();
        options.link = version;
        // A real terminal process of the given link version, talking to the same relay.
        test::TestMachine machine(options);
        std::string link = machine.terminalLink();
        ASSERT_TRUE(link.starts_with("quorvel://terminal?")) << link;

        std::string key = link.substr(19);
        // Approving before the relay holds the request would find nothing to answer.
        waitUntilPending(key);
        // Three slashes or a foreign scheme are refused before any network call.
        EXPECT_EQ(userError(*a, "auth.approveTerminal", {{"url", "quorvel:///terminal?" + key}}), "Invalid authentication URL");
        EXPECT_EQ(userError(*a, "auth.approveTerminal", {{"url", "zelto://terminal?" + key}}), "Invalid authentication URL");
        // Dropping two characters keeps the prefix but breaks the key, which yields the connect
        // failure.
        EXPECT_EQ(userError(*a, "auth.approveTerminal", {{"url", "quorvel://terminal?" + key.substr(2)}}),
                  "Failed to connect terminal");
        EXPECT_EQ(userError(*a, "auth.approveTerminal", {{"url", link}}), "");
        machine.waitOnline();  // it opened the answer and joined the account
        EXPECT_EQ(userError(*a, "auth.approveTerminal", {{"url", link}}), "");  // answered already: nothing sent
    }
    // A terminal the relay never heard of: nothing to send, and still success.
    std::string unknown = encoding::encodeBase64(crypto::randomBytes(32), encoding::Base64Variant::Base64Url);
    EXPECT_EQ(userError(*a, "auth.approveTerminal", {{"url", "quorvel://terminal?" + unknown}}), "");

    // A signed-out client has no account to hand over, so even an unknown terminal fails.
    auto signedOut = client();
    EXPECT_EQ(userError(*signedOut, "auth.approveTerminal", {{"url", "quorvel://terminal?" + unknown}}),
              "Failed to connect terminal");
}

TEST_F(AuthRelay, GreetingCheck) {
    auto c = client();
    // Each check returns {"ok": true} or an object with the error text the screen shows.
    auto check = [&](const std::string& url) { return call(*c, "server.checkGreeting", {{"url", url}}); };
    EXPECT_EQ(check(relay.url()), (json::value{{"ok", true}}));
    // Surrounding spaces and a trailing slash are tolerated.
    EXPECT_EQ(check(" " + relay.url() + "/ "), (json::value{{"ok", true}}));
    // Answers 200 with JSON, not the greeting.
    EXPECT_EQ(check(relay.url() + "/v1/auth/request/status?publicKey=x").at("error"), "Not a valid Quorvel Server");
    // A path the relay does not serve gives the server-error message.
    EXPECT_EQ(check(relay.url() + "/nowhere").at("error"), "Server returned an error");
    // A port that was free a moment ago: nothing answers there.
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    // Port 0 let the OS pick a free port; closing the acceptor frees it again, so the connection
    // is refused.
    std::string deadUrl = "http://127.0.0.1:" + std::to_string(probe.local_endpoint().port());
    probe.close();
    EXPECT_EQ(check(deadUrl).at("error"), "Failed to connect to server");
    // Text that is no URL at all reads the same as an unreachable server.
    EXPECT_EQ(check("not a url").at("error"), "Failed to connect to server");
}

TEST_F(AuthRelay, ServerErrorsReachTheScreensAsTheirMessages) {
    auto a = signedInClient();
    auto b = client();
    std::string backup(call(*a, "auth.backupKey").at("text").as_string());
    std::string terminal =
        "quorvel://terminal?" + encoding::encodeBase64(crypto::randomBytes(32), encoding::Base64Variant::Base64Url);

    // Faults last 1500ms, so every call below should run into HTTP 500s.
    injectFaults(1500);
    // Account creation fails quietly: signedIn false with no error object.
    EXPECT_EQ(call(*b, "auth.createAccount"), (json::value{{"signedIn", false}}));
    // During the faults a correct backup is reported as an invalid key, the same as bad input.
    EXPECT_EQ(userError(*b, "auth.restore", {{"text", backup}}), "Invalid secret key. Please check and try again.");
    EXPECT_EQ(userError(*b, "auth.linkStart"), "Authentication failed");
    EXPECT_EQ(userError(*a, "auth.approveTerminal", {{"url", terminal}}), "Failed to connect terminal");
    EXPECT_EQ(call(*b, "server.checkGreeting", {{"url", relay.url()}}).at("error"), "Server returned an error");
    EXPECT_FALSE(b->keyring->peek(auth::kCredentialsKey));

    // Only once the faults have ended by themselves does the same backup restore.
    ASSERT_TRUE(faultsExpired());
    EXPECT_EQ(userError(*b, "auth.restore", {{"text", backup}}), "");
}

// A link the OS hands over before any page is up waits for the first hello;
// only terminal links reach the pages.
TEST(TerminalLinkHandOff, HeldUntilHelloThenPublished) {
    // No fixture and no relay: only the link hand-off inside the core is tested.
    boost::asio::io_context io;
    Client c(io);
    const std::string key = encoding::encodeBase64(crypto::randomBytes(32), encoding::Base64Variant::Base64Url);
    // Opened before any page has said hello, so the link must be held, not dropped.
    c.app->openLink("quorvel://terminal?" + key);
    test::runFor(io, 50ms);
    EXPECT_TRUE(c.eventsNamed("auth.terminalLink").empty());

    // The first hello makes the page known; the held link is published after it.
    auto hello = c.start("hello");
    ASSERT_TRUE(test::runUntil(io, [&] { return !c.eventsNamed("auth.terminalLink").empty(); }, 5s));
    EXPECT_TRUE(hello->has_value());
    EXPECT_EQ(c.eventsNamed("auth.terminalLink").front(), (json::value{{"url", "quorvel://terminal?" + key}}));

    // None of these is a terminal link the page should see: the account prefix, another scheme,
    // three slashes, trailing text after a newline, and a 600-character key.
    for (const std::string& dropped : std::vector<std::string>{"quorvel:///account?" + key, "https://example.com/", "quorvel:///terminal?" + key,
                                "quorvel://terminal?" + key + "\n; rm -rf ~", "quorvel://terminal?" + std::string(600, 'A')})
        c.app->openLink(dropped);
    // A key with one extra character is still passed on.
    c.app->openLink("quorvel://terminal?" + key + "x");
    test::runFor(io, 50ms);
    auto links = c.eventsNamed("auth.terminalLink");
    // Exactly two: the held link and the one with "x"; every dropped link produced nothing.
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[1].at("url").as_string(), "quorvel://terminal?" + key + "x");

    // A reload does not bring an old link back.
    auto again = c.start("hello");
    test::runUntil(io, [&] { return again->has_value(); }, 5s);
    test::runFor(io, 50ms);
    EXPECT_EQ(c.eventsNamed("auth.terminalLink").size(), 2u);
}
