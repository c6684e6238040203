#include "app/core_app.hpp"
#include "bridge/bridge.hpp"
#include "temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace json = boost::json;
using namespace quorvel;

namespace {

struct Harness {
    boost::asio::io_context io;
    std::vector<std::string> opened;
    test::TempDir dir;
    app::CoreApp core{io.get_executor(), app::HostInfo{"desktop", [this](const std::string& u) { opened.push_back(u); }},
                      {dir.path(), std::make_shared<auth::FakeCredentialStore>()}};
    std::vector<json::value> events;
    bridge::ClientId client = core.bridge().connect([this](std::string e) { events.push_back(json::parse(e)); });

    json::value call(std::string request) {
        std::optional<std::string> reply;
        core.bridge().handle(client, std::move(request), [&](std::string r) { reply = std::move(r); });
        io.run();
        io.restart();
        EXPECT_TRUE(reply.has_value());
        return reply ? json::parse(*reply) : json::value();
    }
};

}  // namespace

TEST(Bridge, EveryDeclaredMethodIsServedAndNothingElse) {
    Harness h;
    std::set<std::string> declared;
    for (auto& [name, spec] : bridge::protocol().at("methods").as_object()) declared.insert(std::string(name));
    EXPECT_EQ(h.core.bridge().registeredMethods(), declared);
}

TEST(Bridge, HelloAndPingRoundTrip) {
    Harness h;
    auto hello = h.call(R"({"id":1,"method":"hello","params":{}})");
    EXPECT_EQ(hello.at("id"), 1);
    EXPECT_EQ(hello.at("result").at("product"), "Quorvel");
    EXPECT_EQ(hello.at("result").at("host"), "desktop");

    h.events.clear();  // start-up may have logged developer lines
    auto pong = h.call(R"({"id":"x","method":"app.ping","params":{"payload":{"n":[1,2]}}})");
    EXPECT_EQ(pong.at("id"), "x");
    EXPECT_EQ(pong.at("result").at("payload"), json::parse(R"({"n":[1,2]})"));
    ASSERT_EQ(h.events.size(), 1u);
    EXPECT_EQ(h.events[0].at("event"), "app.pong");
}

TEST(Bridge, MalformedRequestsGetErrorsNotCrashes) {
    struct Case { const char* request; const char* message; };
    const Case cases[] = {
        {"not json", "Malformed bridge request"},
        {"[1,2]", "Malformed bridge request"},
        {R"({"method":"hello"})", "Bridge request without id"},
        {R"({"id":{},"method":"hello"})", "Bridge request without id"},
        {R"({"id":3})", "Bridge request without method"},
        {R"({"id":4,"method":"nope"})", "Unknown bridge method: nope"},
        {R"j({"id":5,"method":"app.openExternal","params":{"url":"javascript:alert(1)"}})j",
         "Only http, https and mailto links can be opened"},
    };
    Harness h;
    for (const auto& c : cases) {
        auto reply = h.call(c.request);
        EXPECT_EQ(reply.at("error").at("message"), c.message) << c.request;
    }
    EXPECT_TRUE(h.opened.empty());
}

TEST(Bridge, ExternalLinksAllowOnlyWebAndMail) {
    struct Case { const char* url; bool allowed; };
    const Case cases[] = {
        {"https://example.com/a?b=c", true}, {"HTTP://example.com", true}, {"mailto:a@b.c", true},
        {"file:///etc/passwd", false},       {"javascript:alert(1)", false}, {"quorvel://terminal?x", false},
        {"https://", false},                 {"/relative", false},           {"", false},
        {"data:text/html,<b>x</b>", false},
        {"https://github.com/owner/repo#readme", true}, {"mailto:a@b.c#x", true},
        {"javascript:alert(1)#x", false},     {"file:///etc/passwd#x", false}, {"quorvel-app://app/#x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(app::isExternalLinkAllowed(c.url), c.allowed) << c.url;
}

TEST(Bridge, UndeclaredNamesAreRefusedAtRegistration) {
    boost::asio::io_context io;
    bridge::Bridge b(io.get_executor());
    EXPECT_THROW(b.on("not.declared", [](bridge::Call&) -> boost::asio::awaitable<json::value> { co_return nullptr; }),
                 std::logic_error);
    EXPECT_THROW(b.publish("not.declared", nullptr), std::logic_error);
}
