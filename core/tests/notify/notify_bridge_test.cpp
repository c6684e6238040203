#include "../store/support.hpp"
#include "../temp_dir.hpp"
#include "app/core_app.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace quorvel;
using namespace quorvel::store::testing;
namespace json = boost::json;

namespace {

struct Page {
    bridge::ClientId id = 0;
    std::vector<json::object> events;

    std::vector<json::value> named(std::string_view name) const {
        std::vector<json::value> out;
        for (const auto& e : events)
            if (e.at("event").as_string() == name) out.push_back(e.at("data"));
        return out;
    }
};

struct Harness {
    boost::asio::io_context io;
    test::TempDir dir;
    app::CoreApp core{io.get_executor(), app::HostInfo{"desktop", {}}, {dir.path(), std::make_shared<auth::FakeCredentialStore>()}};
    std::vector<app::CoreApp::HostNotification> shown;
    std::vector<std::size_t> badges;  // each number the app badge was told
    std::vector<std::pair<std::string, json::value>> answers;  // (method, params) of permission answers

    Harness() {
        core.setNotificationHost([this](app::CoreApp::HostNotification n) { shown.push_back(std::move(n)); });
        core.setBadgeHost([this](std::size_t waiting) { badges.push_back(waiting); });
        // The answers as the sync engine would receive them; no relay is needed to see them arrive.
        for (std::string method : {"session.allow", "session.deny"})
            core.bridge().on(method, [this, method](bridge::Call& call) -> boost::asio::awaitable<json::value> {
                answers.emplace_back(method, call.params);
                co_return json::object{};
            });
    }

    std::unique_ptr<Page> connect() {
        auto page = std::make_unique<Page>();
        page->id = core.bridge().connect([p = page.get()](std::string e) { p->events.push_back(json::parse(e).as_object()); });
        return page;
    }

    json::value call(const Page& page, std::string method, json::object params = {}) {
        std::optional<std::string> reply;
        core.bridge().handle(page.id, json::serialize(json::object{{"id", 1}, {"method", method}, {"params", params}}),
                             [&](std::string r) { reply = std::move(r); });
        io.restart();
        while (!reply) io.run_one();
        io.poll();
        return json::parse(*reply);
    }

    void settle() {
        io.restart();
        io.poll();
    }

    // A running session of the store, asking for `requests` (request id → tool).
    void asks(std::vector<std::pair<std::string, std::string>> requests, std::int64_t version) {
        auto s = session("s1", /*active=*/true);
        json::object waiting;
        for (const auto& [id, tool] : requests) waiting[id] = json::object{{"tool", tool}, {"arguments", json::object{}}};
        s.agentState = json::object{{"requests", waiting}};
        s.agentStateVersion = version;
        core.store()->applySessions({s});
        settle();
    }
};

json::object present(const json::value& request) {
    return {{"tag", request.at("tag")}, {"title", "work"}, {"body", "Wants to use Bash"},
            {"actions", json::array{json::object{{"id", "approve"}, {"label", "Approve"}}, json::object{{"id", "deny"}, {"label", "Deny"}}}},
            {"openLabel", "Öffnen"}};
}

}  // namespace

// The core keeps where each notification leads: the page only supplies the words,
// and what the OS sends back later works whether or not that page is still there.
TEST(NotifyBridge, ActionsAndActivationOutliveThePageThatPresented) {
    Harness h;
    auto page = h.connect();
    h.call(*page, "hello");
    h.call(*page, "notify.attention", {{"focused", false}});
    h.core.resetStore();
    h.asks({}, 1);
    h.asks({{"r1", "Bash"}}, 2);

    auto requests = page->named("notify.request");
    ASSERT_EQ(requests.size(), 1u);
    const auto& first = requests[0].at("notifications").at(0);
    EXPECT_EQ(first.at("requestId"), "r1");

    // Only what the core asked for reaches the OS; the page cannot point an action elsewhere.
    EXPECT_EQ(h.call(*page, "notify.present", {{"tag", "made-up"}, {"title", "x"}, {"body", "y"}}).at("result").at("shown"), false);
    auto spoofed = present(first);
    spoofed["sessionId"] = "s9";
    spoofed["requestId"] = "r9";
    EXPECT_EQ(h.call(*page, "notify.present", spoofed).at("result").at("shown"), true);
    ASSERT_EQ(h.shown.size(), 1u);
    EXPECT_EQ(h.shown[0].tag, first.at("tag").as_string());
    EXPECT_EQ(h.shown[0].actions.size(), 2u);
    EXPECT_EQ(h.shown[0].openLabel, "Öffnen");

    // The page reloads; Approve comes while no page is connected. It is answered once.
    h.core.bridge().disconnect(page->id);
    std::string tag1(first.at("tag").as_string());
    h.core.notificationAction(tag1, "approve");
    h.core.notificationAction(tag1, "approve");
    h.settle();
    ASSERT_EQ(h.answers.size(), 1u);
    EXPECT_EQ(h.answers[0].first, "session.allow");
    EXPECT_EQ(h.answers[0].second, json::parse(R"({"sessionId":"s1","id":"r1"})"));

    // The next request's activation comes before the reloaded page listens: that page opens it.
    h.asks({{"r2", "Edit"}}, 3);
    h.core.notificationAction("permission:s1:r2", "default");
    h.settle();
    auto reloaded = h.connect();
    h.call(*reloaded, "hello");
    EXPECT_TRUE(reloaded->named("notify.open").empty());
    h.call(*reloaded, "notify.attention", {{"focused", true}});
    ASSERT_EQ(reloaded->named("notify.open").size(), 1u);
    EXPECT_EQ(reloaded->named("notify.open")[0], json::parse(R"({"sessionId":"s1","requestId":"r2"})"));
    // Held for one page only.
    auto second = h.connect();
    h.call(*second, "notify.attention", {{"focused", false}});
    EXPECT_TRUE(second->named("notify.open").empty());

    // With pages listening, an activation reaches them at once; Deny answers the request it names.
    h.core.notificationAction("permission:s1:r2", "default");
    h.core.notificationAction("permission:s1:r2", "deny");
    h.settle();
    EXPECT_EQ(reloaded->named("notify.open").size(), 2u);
    EXPECT_EQ(second->named("notify.open").size(), 1u);
    ASSERT_EQ(h.answers.size(), 2u);
    EXPECT_EQ(h.answers[1].first, "session.deny");
    EXPECT_EQ(h.answers[1].second, json::parse(R"({"sessionId":"s1","id":"r2"})"));

    // The badge followed the waiting requests, told only when their number changed.
    h.asks({}, 4);
    EXPECT_EQ(h.badges, (std::vector<std::size_t>{0, 1, 0}));
}
