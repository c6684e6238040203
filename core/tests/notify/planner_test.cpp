// Which changes of a session become desktop notifications: each event once,
// nothing from before the first look or for the session on screen, the user's
// switches, and one summary for a burst.
#include "notify/planner.hpp"

#include <gtest/gtest.h>

using namespace quorvel::notify;

namespace {

SessionFacts session(std::string id, std::map<std::string, PermissionFact> requests = {},
                     std::optional<std::string> ready = std::nullopt, std::optional<std::string> failure = std::nullopt) {
    return {id, "Session " + id, std::move(requests), std::move(ready), std::move(failure)};
}

std::vector<std::string> tags(const std::vector<Notification>& list) {
    std::vector<std::string> out;
    for (const auto& n : list) out.push_back(n.tag);
    return out;
}

const Attention away{false, std::nullopt};
const Switches all{true, true, true};

TEST(NotifyPlanner, EachEventOnceAndNothingFromBeforeTheFirstLook) {
    Planner planner;
    // Already waiting at start-up: the user hears of it from the list, not from a burst of old news.
    EXPECT_TRUE(planner.observe({session("a", {{"r0", {"Bash"}}}, "m0")}, away, all).empty());

    auto first = planner.observe({session("a", {{"r0", {"Bash"}}, {"r1", {"Edit"}}}, "m0")}, away, all);
    ASSERT_EQ(tags(first), (std::vector<std::string>{"permission:a:r1"}));
    EXPECT_EQ(first[0].requestId, "r1");
    EXPECT_TRUE(first[0].actions);
    EXPECT_EQ(first[0].params, (std::map<std::string, std::string>{{"session", "Session a"}, {"tool", "Edit"}}));

    // The same state re-sent (every agent-state update) brings nothing new.
    EXPECT_TRUE(planner.observe({session("a", {{"r0", {"Bash"}}, {"r1", {"Edit"}}}, "m0")}, away, all).empty());
    auto finished = planner.observe({session("a", {}, "m1", "f1")}, away, all);
    EXPECT_EQ(tags(finished), (std::vector<std::string>{"ready:a:m1", "failure:a:f1"}));
    EXPECT_FALSE(finished[0].actions);

    // A session that goes and comes back starts afresh.
    EXPECT_TRUE(planner.observe({}, away, all).empty());
    EXPECT_TRUE(planner.observe({session("a", {{"r9", {"Bash"}}})}, away, all).empty());
}

TEST(NotifyPlanner, AttentionAndSwitchesDecide) {
    struct Case {
        const char* what;
        Attention attention;
        Switches switches;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"away, defaults: turn finished is off", away, Switches{}, {"permission:a:r1", "failure:a:f1"}},
        {"looking at the session", {true, "a"}, all, {}},
        {"the session on screen but the window in the background", {false, "a"}, all,
         {"permission:a:r1", "ready:a:m1", "failure:a:f1"}},
        {"looking at another session", {true, "b"}, all, {"permission:a:r1", "ready:a:m1", "failure:a:f1"}},
        {"permissions off", away, {false, true, false}, {"ready:a:m1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Planner planner;
        planner.observe({session("a")}, away, all);
        EXPECT_EQ(tags(planner.observe({session("a", {{"r1", {"Bash"}}}, "m1", "f1")}, c.attention, c.switches)),
                  c.expected);
        // What was not shown is not shown later either.
        EXPECT_TRUE(planner.observe({session("a", {{"r1", {"Bash"}}}, "m1", "f1")}, away, all).empty());
    }
}

TEST(NotifyPlanner, ABurstBecomesOneSummary) {
    Planner planner;
    planner.observe({session("a"), session("b")}, away, all);
    auto burst = planner.observe(
        {session("a", {{"r1", {"Bash"}}, {"r2", {"Edit"}}}, "m1"), session("b", {{"r3", {"Bash"}}})}, away, all);
    ASSERT_EQ(burst.size(), 1u);
    EXPECT_EQ(burst[0].titleKey, "notifications.summary");
    EXPECT_EQ(burst[0].count, 4u);
    EXPECT_EQ(burst[0].params.at("sessions"), "2");
    EXPECT_TRUE(burst[0].sessionId.empty());
    EXPECT_FALSE(burst[0].actions);

    // Three at once stay three, each with its own answer.
    Planner small;
    small.observe({session("a")}, away, all);
    EXPECT_EQ(small.observe({session("a", {{"r1", {"Bash"}}, {"r2", {"Edit"}}}, "m1")}, away, all).size(), 3u);
}

}  // namespace
