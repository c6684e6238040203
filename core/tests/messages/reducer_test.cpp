#include "builders.hpp"
#include "test_support.hpp"

#include "messages/reducer.hpp"

#include <gtest/gtest.h>

using namespace quorvel::messages;
using namespace quorvel::messages::testing;

namespace {

// Holds one conversation; a test must feed all of its batches through the same Harness so that st
// and screen stay in step.
struct Harness {
    FixedEnv fx;
    ReducerState st = createReducer();
    Screen screen;

    // Each result is applied to screen before it is returned, so screen reflects every earlier
    // call; a null as means the batch comes with no agent state.
    ReducerResult feed(std::vector<NormalizedMessage> batch, const AgentState* as = nullptr) {
        auto r = reducer(st, std::move(batch), as, fx.env);
        screen.apply(r);
        return r;
    }
    // An empty batch makes the reducer reconsider only the agent state, which shows what
    // permissions alone emit.
    ReducerResult onlyState(const AgentState* as) { return feed(std::vector<NormalizedMessage>{}, as); }
    ReducerResult feed(NormalizedMessage m, const AgentState* as = nullptr) {
        std::vector<NormalizedMessage> b;
        b.push_back(std::move(m));
        return feed(std::move(b), as);
    }
    // The only tool message on screen with this name.
    const json::object& tool(std::string_view name) const {
        // Scans every message on screen. A second match fails the test but keeps scanning, and no
        // match throws, so a caller always receives a real object.
        const json::object* found = nullptr;
        for (const auto& [id, m] : screen.byId)
            if (m.at("kind") == "tool-call" && m.at("tool").at("name") == json::value(name)) {
                EXPECT_EQ(found, nullptr) << "two tools named " << name;
                found = &m.as_object();
            }
        if (!found) throw std::runtime_error("no tool " + std::string(name));
        // Returns the nested tool object, not the whole message.
        return found->at("tool").as_object();
    }
};

}  // namespace

// One message with a text and a call gives two screen entries; the copy in the same batch adds
// nothing.
TEST(Reducer, RepeatedDeliveryShowsOnce) {
    Harness h;
    auto msg = agentMsg("a1", 10, {text("hello"), call("t1", "Bash", R"({"command":"ls"})")});
    h.feed({msg, msg});
    EXPECT_EQ(h.screen.size(), 2u);
    // Delivering the message again in a later call emits nothing.
    auto again = h.feed(msg);
    EXPECT_TRUE(again.messages.empty());
    EXPECT_EQ(h.screen.size(), 2u);
}

// The last argument of userMsg is the local id shared by the echo and the server copy; the entry
// created by the first arrival keeps its id.
TEST(Reducer, LocalEchoKeepsItsIdAndTheServerCopyIsDropped) {
    Harness h;
    auto first = h.feed(userMsg("local-1", 10, "hi", "local-1"));
    ASSERT_EQ(first.messages.size(), 1u);
    std::string id = first.messages[0]->id;
    auto server = h.feed(userMsg("srv-9", 20, "hi", "local-1"));
    EXPECT_TRUE(server.messages.empty());
    ASSERT_EQ(h.screen.size(), 1u);
    EXPECT_EQ(h.screen.at(0).at("id"), json::value(id));
    EXPECT_EQ(h.screen.at(0).at("kind"), "user-text");
}

// A second delivery of id a1 with a single item replaces the earlier text in place, and thinking
// text is shown wrapped as "*final*".
TEST(Reducer, SingleTextMessageIsUpdatedInPlace) {
    Harness h;
    auto r1 = h.feed(agentMsg("a1", 10, {text("draft")}));
    std::string id = r1.messages.at(0)->id;
    auto r2 = h.feed(agentMsg("a1", 10, {thinking("final")}));
    ASSERT_EQ(r2.messages.size(), 1u);
    EXPECT_EQ(r2.messages[0]->id, id);
    EXPECT_EQ(r2.messages[0]->text, "*final*");
    EXPECT_TRUE(r2.messages[0]->isThinking);
    // The same text again changes nothing.
    EXPECT_TRUE(h.feed(agentMsg("a1", 10, {thinking("final")})).messages.empty());

    // With a text and a tool call the message cannot be updated.
    h.feed(agentMsg("a2", 20, {text("before"), call("t1", "Read")}));
    // a2 held a text and a call, so its later text-only copy emits nothing and "before" stays on
    // screen.
    EXPECT_TRUE(h.feed(agentMsg("a2", 20, {text("after")})).messages.empty());
    bool sawBefore = false;
    for (const auto& [k, m] : h.screen.byId) sawBefore |= m.at("kind") == "agent-text" && m.at("text") == "before";
    EXPECT_TRUE(sawBefore);
}

// r0's result arrives before its call and is dropped, so Read stays running. Only t1's first
// result counts: startedAt 10 comes from the call and completedAt 20 from r1.
TEST(Reducer, ToolResultsMatchTheirCallsOnceAndOnlyAfterTheCall) {
    Harness h;
    h.feed(agentMsg("r0", 5, {result("t-early", "lost")}));  // its call has not been seen
    h.feed(agentMsg("a1", 10, {call("t-early", "Read"), call("t1", "Bash", R"({"command":"ls"})")}));
    h.feed(agentMsg("r1", 20, {result("t1", "files", false)}));
    h.feed(agentMsg("r2", 30, {result("t1", "second", true)}));
    const auto& bash = h.tool("Bash");
    EXPECT_EQ(bash.at("state"), "completed");
    EXPECT_EQ(bash.at("result"), "files");
    EXPECT_EQ(bash.at("completedAt"), 20);
    EXPECT_EQ(bash.at("startedAt"), 10);
    const auto& read = h.tool("Read");
    EXPECT_EQ(read.at("state"), "running");
    EXPECT_FALSE(read.contains("result"));
}

// A pending request with no call yet becomes a placeholder that is running, has a pending
// permission, and has neither startedAt nor children.
TEST(Reducer, PendingRequestBecomesAPlaceholderThatTheCallReuses) {
    Harness h;
    auto as = agentState(R"({"requests":{"t1":{"tool":"Write","arguments":{"file_path":"/req"},"createdAt":7}}})");
    auto r = h.onlyState(&as);
    ASSERT_EQ(r.messages.size(), 1u);
    std::string id = r.messages[0]->id;
    const auto& tool = *r.messages[0]->tool;
    EXPECT_EQ(tool.state, ToolState::Running);
    EXPECT_EQ(tool.permission->status, PermissionStatus::Pending);
    EXPECT_FALSE(tool.startedAt.has_value());
    EXPECT_TRUE(r.messages[0]->children.empty());

    // The call fills in the placeholder. It keeps the placeholder's id and the request's input
    // ("/req" rather than "/call"), takes startedAt 10 from the call, and records a1 as realID, so
    // the screen still has one entry.
    auto r2 = h.feed(agentMsg("a1", 10, {call("t1", "Write", R"({"file_path":"/call"})")}), &as);
    ASSERT_EQ(r2.messages.size(), 1u);
    EXPECT_EQ(r2.messages[0]->id, id);
    EXPECT_EQ(r2.messages[0]->tool->input, json::parse(R"({"file_path":"/req"})"));
    EXPECT_EQ(r2.messages[0]->tool->startedAt, 10);
    EXPECT_EQ(h.st.messages.at(id).realID, "a1");
    EXPECT_EQ(h.screen.size(), 1u);
}

// An approved, completed request shows as completed with the result "Approved" and its decision.
// When the call arrives the tool runs again, with no result and a null completedAt, until the real
// result completes it.
TEST(Reducer, ApprovedPlaceholderRunsAgainWhenItsCallArrives) {
    Harness h;
    auto as = agentState(R"({"completedRequests":{"t1":{"tool":"Edit","arguments":{},"createdAt":5,"completedAt":6,
        "status":"approved","mode":"acceptEdits","decision":"approved_for_session"}}})");
    h.onlyState(&as);
    EXPECT_EQ(h.tool("Edit").at("state"), "completed");
    EXPECT_EQ(h.tool("Edit").at("result"), "Approved");
    EXPECT_EQ(h.tool("Edit").at("permission").at("decision"), "approved_for_session");
    h.feed(agentMsg("a1", 10, {call("t1", "Edit")}), &as);
    EXPECT_EQ(h.tool("Edit").at("state"), "running");
    EXPECT_FALSE(h.tool("Edit").contains("result"));
    EXPECT_TRUE(h.tool("Edit").at("completedAt").is_null());
    h.feed(agentMsg("r1", 20, {result("t1", "edited")}), &as);
    EXPECT_EQ(h.tool("Edit").at("state"), "completed");
    EXPECT_EQ(h.tool("Edit").at("result"), "edited");
    EXPECT_EQ(h.screen.size(), 1u);
}

// A denied request ends in error with the result {"error": reason}, and a canceled one ends in
// error with no result. t1 has no createdAt, so the FixedEnv clock value 5,000,000 is used. The
// later call and result leave the denied tool as it was.
TEST(Reducer, DeniedAndCanceledRequestsEndTheCallAsErrors) {
    Harness h;
    auto as = agentState(R"({"completedRequests":{
        "t1":{"tool":"Bash","arguments":{"command":"rm -rf /"},"status":"denied","reason":"No"},
        "t2":{"tool":"Write","status":"canceled"}}})");
    h.onlyState(&as);
    const auto& bash = h.tool("Bash");
    EXPECT_EQ(bash.at("state"), "error");
    EXPECT_EQ(bash.at("result"), json::parse(R"({"error":"No"})"));
    EXPECT_EQ(bash.at("createdAt"), 5'000'000);  // no createdAt: the injected clock
    EXPECT_EQ(h.tool("Write").at("state"), "error");
    EXPECT_FALSE(h.tool("Write").contains("result"));
    EXPECT_EQ(h.tool("Write").at("permission").at("status"), "canceled");
    h.feed(agentMsg("a1", 10, {call("t1", "Bash")}), &as);
    h.feed(agentMsg("r1", 20, {result("t1", "ran anyway")}), &as);
    EXPECT_EQ(h.tool("Bash").at("state"), "error");
    EXPECT_EQ(h.tool("Bash").at("result"), json::parse(R"({"error":"No"})"));
}

// The request is already denied when its call first appears, so the tool is created in error with
// the request's input "x" instead of "y", and with completedAt 4.
TEST(Reducer, DeniedInTheSameBatchAsItsCallCreatesTheCallInError) {
    Harness h;
    auto as = agentState(R"({"completedRequests":{"t1":{"tool":"Bash","arguments":{"command":"x"},"createdAt":3,
        "completedAt":4,"status":"denied","reason":"No","mode":"plan"}}})");
    h.feed(agentMsg("a1", 10, {call("t1", "Bash", R"({"command":"y"})")}), &as);
    const auto& bash = h.tool("Bash");
    EXPECT_EQ(bash.at("state"), "error");
    EXPECT_EQ(bash.at("input"), json::parse(R"({"command":"x"})"));
    EXPECT_EQ(bash.at("completedAt"), 4);
    EXPECT_FALSE(bash.at("permission").as_object().contains("mode"));  // not recorded on this path
    // The next call with the same state completes the permission record.
    h.onlyState(&as);
    EXPECT_EQ(h.tool("Bash").at("permission").at("mode"), "plan");
}

// An id found in both maps is taken as completed: the state alone emits nothing, and after the
// call the permission is approved and the tool keeps running.
TEST(Reducer, RequestThatIsBothPendingAndCompletedCountsAsCompleted) {
    Harness h;
    auto as = agentState(R"({"requests":{"t1":{"tool":"Bash"}},
        "completedRequests":{"t1":{"tool":"Bash","status":"approved"}}})");
    EXPECT_TRUE(h.onlyState(&as).messages.empty());
    h.feed(agentMsg("a1", 10, {call("t1", "Bash")}), &as);
    EXPECT_EQ(h.tool("Bash").at("permission").at("status"), "approved");
    EXPECT_EQ(h.tool("Bash").at("state"), "running");
}

// For each answer, the call arrives while its request is pending. The answered state re-emits
// exactly one message: approved keeps the tool running, while denied and canceled turn it into an
// error.
TEST(Reducer, PermissionAnsweredWhileTheToolRuns) {
    struct Case {
        const char* status;
        const char* state;
    };
    for (Case c : {Case{"approved", "running"}, Case{"denied", "error"}, Case{"canceled", "error"}}) {
        SCOPED_TRACE(c.status);
        Harness h;
        auto pending = agentState(R"({"requests":{"t1":{"tool":"Bash","createdAt":1}}})");
        h.feed(agentMsg("a1", 10, {call("t1", "Bash")}), &pending);
        EXPECT_EQ(h.tool("Bash").at("permission").at("status"), "pending");
        // The status is spliced into the JSON text.
        auto answered = agentState((std::string(R"({"completedRequests":{"t1":{"tool":"Bash","createdAt":1,"completedAt":15,"status":")") +
                                    c.status + R"(","reason":"r"}}})").c_str());
        auto r = h.onlyState(&answered);
        EXPECT_EQ(r.messages.size(), 1u);
        EXPECT_EQ(h.tool("Bash").at("state"), c.state);
        EXPECT_EQ(h.tool("Bash").at("permission").at("status"), c.status);
        // Unchanged agent state: nothing more to emit.
        EXPECT_TRUE(h.onlyState(&answered).messages.empty());
    }
}

// The result carries its own permission record (date 12, approved, acceptEdits). A later denial in
// the agent state emits nothing, and the permission stays as the result set it.
TEST(Reducer, AnswerCarriedByTheResultWinsOverTheAgentState) {
    Harness h;
    auto item = result("t1", "ok");
    item.permissions = ResultPermissions{12, "approved", std::string("acceptEdits"), std::nullopt, std::nullopt};
    h.feed({agentMsg("a1", 10, {call("t1", "Edit")}), agentMsg("r1", 12, {item})});
    auto as = agentState(R"({"completedRequests":{"t1":{"tool":"Edit","status":"denied","reason":"late"}}})");
    EXPECT_TRUE(h.onlyState(&as).messages.empty());
    const auto& edit = h.tool("Edit");
    EXPECT_EQ(edit.at("state"), "completed");
    EXPECT_EQ(edit.at("permission"), json::parse(R"({"id":"t1","status":"approved","mode":"acceptEdits","date":12})"));
}

TEST(Reducer, StatusEvents) {
    Harness h;
    h.feed(agentMsg("a1", 10, {call("todo", "TodoWrite", R"({"todos":[{"content":"x","status":"pending"}]})")}));
    NormalizedMessage withUsage = agentMsg("a2", 20, {text("t")});
    withUsage.usage = json::parse(R"({"input_tokens":100,"output_tokens":7,"cache_creation_input_tokens":20,"cache_read_input_tokens":3})").as_object();
    auto r = h.feed(withUsage);
    ASSERT_TRUE(r.usage.has_value());
    EXPECT_EQ(r.usage->contextSize, 123);
    EXPECT_EQ(r.todos->as_array().size(), 1u);

    // The "Turn started" status line and the empty AgentEvent put nothing on screen but set
    // hasReadyEvent.
    auto hidden = h.feed({eventMsg("e1", 30, statusLine("Turn started")), eventMsg("e2", 31, AgentEvent{})});
    EXPECT_TRUE(hidden.messages.empty());
    EXPECT_TRUE(hidden.hasReadyEvent);

    auto compaction = h.feed(eventMsg("e3", 40, statusLine("Compaction completed")));
    EXPECT_EQ(compaction.messages.size(), 1u);
    EXPECT_EQ(compaction.usage->contextSize, 0);
    EXPECT_EQ(compaction.todos->as_array().size(), 1u);
    EXPECT_FALSE(compaction.hasReadyEvent);

    auto reset = h.feed(eventMsg("e4", 50, statusLine("Context was reset")));
    EXPECT_EQ(reset.messages.size(), 1u);
    EXPECT_EQ(reset.messages[0]->kind, Message::Kind::AgentEvent);
    EXPECT_TRUE(reset.todos->as_array().empty());
}

// Usage is replaced only by a strictly later timestamp. At t=10 the first value 1 stays; at t=11
// it becomes 9, and contextSize is 9 because there are no cache fields.
TEST(Reducer, UsageOfAnEqualTimestampDoesNotReplace) {
    Harness h;
    auto usage = [](const char* j, const char* id, double t) {
        NormalizedMessage m = agentMsg(id, t, {text(id)});
        m.usage = json::parse(j).as_object();
        return m;
    };
    h.feed(usage(R"({"input_tokens":1,"output_tokens":1})", "a1", 10));
    auto r = h.feed(usage(R"({"input_tokens":9,"output_tokens":9})", "a2", 10));
    EXPECT_EQ(r.usage->inputTokens, 1);
    r = h.feed(usage(R"({"input_tokens":9,"output_tokens":9})", "a3", 11));
    EXPECT_EQ(r.usage->inputTokens, 9);
    EXPECT_EQ(r.usage->contextSize, 9);
}

TEST(Reducer, MessagesShownAsEvents) {
    Harness h;
    // A message whose tool call changes the title collapses into one event that quotes the new
    // title.
    auto r = h.feed(agentMsg("a1", 10, {text("Renaming"), call("c", "mcp__zelto__change_title", R"({"title":"New"})")}));
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0]->event->message, "Title changed to \"New\"");
    // The usage-limit phrase followed by "|" and a number becomes a LimitReached event, with the
    // number taken as endsAt.
    r = h.feed(agentMsg("a2", 20, {text("Claude AI usage limit reached|1750000000")}));
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0]->event->type, AgentEvent::Type::LimitReached);
    EXPECT_EQ(r.messages[0]->event->endsAt, 1750000000);
    // Not quite the phrase: plain text.
    r = h.feed(agentMsg("a3", 30, {text("Claude AI usage limit reached|17x")}));
    EXPECT_EQ(r.messages.at(0)->kind, Message::Kind::AgentText);
}

TEST(Reducer, RefusedTodoWriteDoesNotChangeTheList) {
    Harness h;
    auto as = agentState(R"({"completedRequests":{"t1":{"tool":"TodoWrite","status":"denied"}}})");
    auto r = h.feed(agentMsg("a1", 10, {call("t1", "TodoWrite", R"({"todos":[{"content":"x","status":"pending"}]})")}), &as);
    EXPECT_FALSE(r.todos.has_value());
}

namespace {
const std::string kTaskUuid = "6f1c2a3b-0000-4000-8000-000000000001";
// Puts n, zero-padded, into the last 12-digit group, so uuidN(2) ends in "-000000000002"; the
// 40-byte buffer holds the 36 characters plus the terminator.
std::string uuidN(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "6f1c2a3b-0000-4000-8000-%012d", n);
    return buf;
}
}  // namespace

// Message a1 holds two Task calls. The sidechain prompts matching each of their prompts are both
// filed under a1 and shown as children of the first call.
TEST(Reducer, TwoTasksInOneMessageShareOneChildrenList) {
    Harness h;
    h.feed(agentMsg("a1", 10, {call("k1", "Task", R"({"prompt":"one"})"), call("k2", "Task", R"({"prompt":"two"})")}));
    auto r = h.feed({agentMsg("s1", 11, {sidechainPrompt("one", uuidN(1))}, true),
                     agentMsg("s2", 12, {sidechainPrompt("two", uuidN(2))}, true)});
    // Both sub-conversations are filed under the message, and the first call carries them.
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0]->tool->input->at("prompt"), "one");
    const auto& children = r.messages[0]->children;
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[0]->text, "one");
    EXPECT_EQ(children[1]->text, "two");
    EXPECT_EQ(h.st.sidechains.at("a1").size(), 2u);
}

// s2's parent, uuid 1, has not arrived yet and is UUID-shaped, so s2 is held. s9's parent
// "not-a-uuid" is not UUID-shaped, so s9 joins the main conversation at once.
TEST(Reducer, OrphanedSubAgentMessagesWaitForTheirParent) {
    Harness h;
    h.feed(agentMsg("a1", 10, {call("k1", "Task", R"({"prompt":"go"})")}));
    // The child arrives before its parent; its parent is a UUID, so it is held.
    auto held = h.feed(agentMsg("s2", 13, {text("child", uuidN(2), uuidN(1))}, true));
    EXPECT_TRUE(held.messages.empty());
    // An unmatched parent that is not a UUID joins the main conversation.
    auto stray = h.feed(agentMsg("s9", 14, {text("stray", "x-9", std::string("not-a-uuid"))}, true));
    ASSERT_EQ(stray.messages.size(), 1u);
    EXPECT_EQ(stray.messages[0]->text, "stray");
    // The parent arrives; both appear under the Task in order.
    auto r = h.feed(agentMsg("s1", 12, {sidechainPrompt("go", uuidN(1))}, true));
    ASSERT_EQ(r.messages.size(), 1u);
    const auto& children = r.messages[0]->children;
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[0]->text, "go");
    EXPECT_EQ(children[0]->kind, Message::Kind::UserText);
    EXPECT_EQ(children[1]->text, "child");
}

// Request b1 is pending in the state and is called inside the sub-agent by s2, then completed by
// s3. The result re-emits the main-line placeholder first and then the Task. The child copy is
// completed while its permission is still pending.
TEST(Reducer, SubAgentToolsShareThePermissionAndCompleteTheirMainLineCopy) {
    Harness h;
    auto as = agentState(R"({"requests":{"b1":{"tool":"Bash","createdAt":1}}})");
    h.feed(agentMsg("a1", 10, {call("k1", "Task", R"({"prompt":"go"})")}), &as);
    h.feed(agentMsg("s1", 11, {sidechainPrompt("go", uuidN(1))}, true), &as);
    h.feed(agentMsg("s2", 12, {call("b1", "Bash", "{}", uuidN(2), uuidN(1))}, true), &as);
    auto r = h.feed(agentMsg("s3", 13, {result("b1", "done", false, uuidN(3), uuidN(2))}, true), &as);
    // The placeholder from the agent state is completed and the Task re-emitted.
    std::vector<std::string> kinds;
    for (const auto& m : r.messages) kinds.push_back(m->tool ? m->tool->name : "?");
    EXPECT_EQ(kinds, (std::vector<std::string>{"Bash", "Task"}));
    const auto& task = *r.messages[1];
    ASSERT_EQ(task.children.size(), 2u);
    const auto& child = *task.children[1];
    EXPECT_EQ(child.tool->state, ToolState::Completed);
    EXPECT_EQ(child.tool->permission->status, PermissionStatus::Pending);
    EXPECT_EQ(r.messages[0]->tool->state, ToolState::Completed);
}

// A Task placeholder built from the state has no children; only after the real call does the
// sidechain prompt attach one.
TEST(Reducer, PlaceholderHasNoChildrenUntilItsRealCallArrives) {
    Harness h;
    auto as = agentState(R"({"requests":{"k1":{"tool":"Task","arguments":{"prompt":"go"}}}})");
    auto r = h.onlyState(&as);
    EXPECT_TRUE(r.messages.at(0)->children.empty());
    h.feed(agentMsg("a1", 10, {call("k1", "Task", R"({"prompt":"go"})")}), &as);
    r = h.feed(agentMsg("s1", 11, {sidechainPrompt("go", uuidN(1))}, true), &as);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0]->children.size(), 1u);
}

// 9,999 messages, each parented to the uuid before it, are fed newest first, so all of them are
// held. The root prompt then releases the whole chain as 10,000 flat children and leaves no
// orphans. The release must not recurse once per link, since a chain this deep could exhaust the
// stack.
TEST(Reducer, VeryDeepSubAgentChainArrivingBackwardsIsReleasedWithoutRecursion) {
    Harness h;
    constexpr int kDepth = 10'000;
    h.feed(agentMsg("a1", 1, {call("k1", "Task", R"({"prompt":"go"})")}));
    std::vector<NormalizedMessage> backwards;
    for (int i = kDepth; i >= 2; --i)
        backwards.push_back(agentMsg("s" + std::to_string(i), i, {text("step", uuidN(i), uuidN(i - 1))}, true));
    EXPECT_TRUE(h.feed(std::move(backwards)).messages.empty());
    auto r = h.feed(agentMsg("s1", 1, {sidechainPrompt("go", uuidN(1))}, true));
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0]->children.size(), static_cast<std::size_t>(kDepth));
    EXPECT_TRUE(h.st.tracerState.orphanMessages.empty());
}

TEST(Reducer, NestedSubAgentsStayCurrentAndAreCutAtTheDepthLimit) {
    Harness h;
    // Level i: a prompt message opening the conversation of level i-1's Task, then its own Task call.
    h.feed(agentMsg("L0", 1, {call("k0", "Task", R"({"prompt":"p0"})")}));
    // level(i) feeds prompt P(i), with uuid 2i, which opens the conversation of Task k(i-1). It
    // then feeds call C(i), with uuid 2i+1 and parent 2i, whose own Task prompt p(i) the next
    // level answers.
    auto level = [&](int i) {
        std::string next = R"({"prompt":"p)" + std::to_string(i) + "\"}";
        h.feed(agentMsg("P" + std::to_string(i), 2 * i, {sidechainPrompt("p" + std::to_string(i - 1), uuidN(2 * i))}, true));
        h.feed(agentMsg("C" + std::to_string(i), 2 * i + 1,
                        {call("k" + std::to_string(i), "Task", next.c_str(), uuidN(2 * i + 1), uuidN(2 * i))}, true));
    };
    // Counts the message itself as 1, plus its deepest chain of children.
    std::function<int(const Message&)> depth = [&](const Message& m) {
        int d = 0;
        for (const auto& c : m.children) d = std::max(d, depth(*c));
        return d + 1;
    };
    // The text's parent is uuid 2, which is P1, and each n gets a distinct uuid so the texts are
    // not deduplicated.
    auto reemitTop = [&](int n) {  // a sub-agent text under level 1 re-emits the top Task
        auto r = h.feed(agentMsg("T" + std::to_string(n), 1, {text("again", uuidN(900000 + n), uuidN(2))}, true));
        EXPECT_EQ(r.messages.size(), 1u);
        return r.messages.at(0);
    };
    for (int i = 1; i <= 5; ++i) level(i);
    // Every change deep down re-emits the main-line Task, never a nested call by itself.
    auto deeper = h.feed(agentMsg("P6", 12, {sidechainPrompt("p5", uuidN(12))}, true));
    ASSERT_EQ(deeper.messages.size(), 1u);
    EXPECT_EQ(deeper.messages[0]->tool->input->at("prompt"), "p0");
    EXPECT_EQ(depth(*deeper.messages[0]), 7);
    EXPECT_EQ(depth(*reemitTop(1)), 7);
    h.feed(agentMsg("C6", 13, {call("k6", "Task", R"({"prompt":"p6"})", uuidN(13), uuidN(12))}, true));
    // The tree grows to 3*kMaxChildDepth levels. The emitted tree is cut to between
    // kMaxChildDepth-1 and kMaxChildDepth levels, and it still serialises.
    for (int i = 7; i <= 3 * kMaxChildDepth; ++i) level(i);
    auto top = reemitTop(2);
    EXPECT_LE(depth(*top), kMaxChildDepth);
    EXPECT_GE(depth(*top), kMaxChildDepth - 1);
    (void)json::serialize(toJson(*top));
}

TEST(Reducer, InvalidUtf8AndHugeTexts) {
    Harness h;
    std::string bad = "\xFF\xFE\xC3";
    std::string huge(4 * 1024 * 1024, 'y');
    // a4's result completes a3's call, which has the same invalid id, so four messages give three
    // outputs; each text is kept byte for byte.
    auto r = h.feed({agentMsg("a1", 1, {text(bad)}), agentMsg("a2", 2, {text(huge)}),
                     agentMsg("a3", 3, {call(bad, bad, "{}")}), agentMsg("a4", 4, {result(bad, json::value(huge))})});
    ASSERT_EQ(r.messages.size(), 3u);
    EXPECT_EQ(r.messages[0]->text, bad);
    EXPECT_EQ(r.messages[1]->text.size(), huge.size());
    EXPECT_EQ(r.messages[2]->tool->state, ToolState::Completed);
}

TEST(Reducer, ClockAndIdsComeFromTheEnvironment) {
    Harness h;
    auto as = agentState(R"({"requests":{"t1":{"tool":"Bash"}}})");
    auto r = h.onlyState(&as);
    // FixedEnv draws ids from a counter ("id1" first) and supplies the clock value 5,000,000 when
    // a request has no createdAt.
    EXPECT_EQ(r.messages.at(0)->id, "id1");
    EXPECT_EQ(r.messages.at(0)->createdAt, 5'000'000);
    // Colliding ids are drawn again.
    h.fx.counter = 0;
    auto r2 = h.feed(agentMsg("a1", 10, {text("x")}));
    EXPECT_EQ(r2.messages.at(0)->id, "id2");
    // The system source gives base-36 ids of up to 13 characters.
    std::string id = systemReducerEnv().newId();
    EXPECT_LE(id.size(), 13u);
    EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) { return std::isdigit(c) || std::islower(c); }));
}

// Told that the agent state is unchanged, the reducer looks only at the
// requests a batch can concern; what the screen ends up showing must be what
// the full walk over every answered request gives, step by step.
TEST(Reducer, UnchangedAgentStateGivesWhatTheFullWalkGives) {
    // In the first state p1 is pending and t1 to t4 are answered. The second state adds p1 as
    // approved at 30.
    const auto first = agentState(R"({"requests":{"p1":{"tool":"Bash","arguments":{"command":"make"},"createdAt":2}},
        "completedRequests":{
        "t1":{"tool":"Bash","arguments":{"command":"x"},"createdAt":3,"completedAt":4,"status":"denied","reason":"No","mode":"plan"},
        "t2":{"tool":"Edit","arguments":{},"createdAt":5,"completedAt":6,"status":"approved","mode":"acceptEdits"},
        "t3":{"tool":"Write","status":"canceled"},
        "t4":{"tool":"Read","createdAt":7,"completedAt":8,"status":"approved","allowedTools":["Read"]}}})");
    const auto second = agentState(R"({"completedRequests":{
        "t1":{"tool":"Bash","arguments":{"command":"x"},"createdAt":3,"completedAt":4,"status":"denied","reason":"No","mode":"plan"},
        "t2":{"tool":"Edit","arguments":{},"createdAt":5,"completedAt":6,"status":"approved","mode":"acceptEdits"},
        "t3":{"tool":"Write","status":"canceled"},
        "t4":{"tool":"Read","createdAt":7,"completedAt":8,"status":"approved","allowedTools":["Read"]},
        "p1":{"tool":"Bash","arguments":{"command":"make"},"createdAt":2,"completedAt":30,"status":"approved","decision":"approved"}}})");
    // changed mirrors what the store reports for that step; the walked harness ignores it and
    // always passes true.
    struct Step {
        std::vector<NormalizedMessage> batch;
        const AgentState* state;
        bool changed;  // as the store tells it
    };
    auto steps = [&] {
        std::vector<Step> out;
        auto add = [&](std::vector<NormalizedMessage> batch, const AgentState* as, bool changed) {
            out.push_back(Step{std::move(batch), as, changed});
        };
        add({agentMsg("a1", 10, {call("t1", "Bash", R"({"command":"y"})")})}, &first, true);
        add({userMsg("u1", 11, "next")}, &first, false);
        add({agentMsg("a2", 12, {call("t2", "Edit")}), agentMsg("a3", 13, {call("t4", "Read")})}, &first, false);
        add({agentMsg("r2", 14, {result("t2", "edited")})}, &first, false);
        add({}, &first, false);
        add({agentMsg("a4", 15, {call("p1", "Bash", R"({"command":"make"})")})}, &first, false);
        add({agentMsg("a5", 16, {text("working")})}, &first, false);
        add({agentMsg("a6", 17, {call("t3", "Write")})}, &second, true);
        add({agentMsg("r1", 18, {result("p1", "built")}), agentMsg("r4", 19, {result("t4", "read")})}, &second, false);
        add({userMsg("u2", 20, "thanks")}, &second, false);
        return out;
    };
    Harness walked, told;
    auto a = steps(), b = steps();
    // Both harnesses run the same steps, the walked one always with true and the told one with
    // each step's flag; their screens must match in content and in order after every step.
    for (std::size_t i = 0; i < a.size(); ++i) {
        walked.screen.apply(reducer(walked.st, std::move(a[i].batch), a[i].state, true, walked.fx.env));
        told.screen.apply(reducer(told.st, std::move(b[i].batch), b[i].state, b[i].changed, told.fx.env));
        ASSERT_EQ(told.screen.byId, walked.screen.byId) << "after step " << i;
        ASSERT_EQ(told.screen.order, walked.screen.order) << "after step " << i;
    }
    // By the end, the Edit result has completed its tool and the canceled Write has ended in
    // error.
    EXPECT_EQ(told.tool("Edit").at("state"), "completed");
    EXPECT_EQ(told.tool("Write").at("state"), "error");
}
