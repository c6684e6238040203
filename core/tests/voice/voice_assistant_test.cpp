// The voice assistant without the service: a fake transport records what it is
// asked to start and every text it is given, the test plays the service's
// events, and the store is a real one on a fixed clock.
#include "voice/assistant.hpp"
#include "voice/texts.hpp"

#include "net/loop.hpp"
#include "store/support.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::voice;
using namespace quorvel::store::testing;
namespace json = boost::json;
namespace asio = boost::asio;
using store::RealtimeMode;
using store::RealtimeStatus;

namespace {

// Records every call so tests can assert what the assistant sent. Tests clear the vectors between
// steps so that only a later step's output is checked.
struct FakeTransport : VoiceTransport {
    std::vector<StartOptions> starts;
    int ends = 0;
    std::vector<std::string> messages;  // sendTextMessage
    std::vector<std::string> context;   // sendContextualUpdate
    void start(const StartOptions& o) override { starts.push_back(o); }
    void end() override { ++ends; }
    void sendTextMessage(const std::string& t) override { messages.push_back(t); }
    void sendContextualUpdate(const std::string& t) override { context.push_back(t); }
};

// Each environment callback reads the fixture's fields when it is called. This lets a test change
// agentId, experiments, credentials, language or tokenAnswer after construction and before start.
// voice is declared after those fields, so they are initialized before env() is called for it.
struct Fixture {
    StoreFixture f;
    FakeTransport transport;
    std::string agentId = "agent-1";
    bool experiments = false;
    bool credentials = true;
    std::optional<std::string> language;
    // The token call: a response, or throws when empty.
    std::optional<TokenResponse> tokenAnswer = TokenResponse{};
    // One entry per token fetch, holding the session id and the agent, recorded even when the
    // fetch then throws.
    std::vector<std::pair<std::string, std::string>> tokenCalls;
    std::vector<std::pair<std::string, std::string>> sent;
    // One entry per permission answer, holding the session, the request id and whether it was
    // allowed, recorded even when answerFails makes it throw.
    std::vector<std::tuple<std::string, std::string, bool>> answers;
    bool answerFails = false;
    VoiceAssistant voice{env()};

    // Tests later pass nullptr here to model the page that hosts the conversation going away.
    Fixture() { voice.setTransport(&transport); }

    VoiceEnvironment env() {
        VoiceEnvironment e;
        e.store = [this] { return f.store.get(); };
        e.agentId = [this] { return agentId; };
        e.experiments = [this] { return experiments; };
        e.language = [this] { return language; };
        e.hasCredentials = [this] { return credentials; };
        e.fetchToken = [this](std::string sessionId, std::string agent) -> asio::awaitable<TokenResponse> {
            tokenCalls.emplace_back(sessionId, agent);
            if (!tokenAnswer) throw std::runtime_error("Voice token request failed: 500");
            co_return *tokenAnswer;
        };
        e.sendMessage = [this](const std::string& s, const std::string& t) { sent.emplace_back(s, t); };
        e.answerPermission = [this](std::string s, std::string r, bool allow) -> asio::awaitable<void> {
            answers.emplace_back(s, r, allow);
            if (answerFails) throw std::runtime_error("RPC call failed");
            co_return;
        };
        return e;
    }

    // Follows the call order start needs: onVoiceStarted builds the initial context first, then
    // startRealtimeSession is awaited on the store's loop.
    StartOutcome start(const std::string& sessionId) {
        auto context = voice.onVoiceStarted(sessionId);
        return test::await(f.io, voice.startRealtimeSession(sessionId, std::move(context)));
    }
    // Asserts the start succeeded and reports the connection. It then clears both transport logs
    // so the test sees only what follows.
    void connected(const std::string& sessionId) {
        ASSERT_EQ(start(sessionId), StartOutcome::started);
        voice.onConnected();
        transport.context.clear();
        transport.messages.clear();
    }
    std::string tool(const std::string& name, json::value params) {
        return test::await(f.io, voice.callTool(name, std::move(params)));
    }
    RealtimeStatus status() const { return f.store->realtimeStatus(); }

    // Also called again with the same id and a higher version, which replaces the session's agent
    // state for later steps.
    void addSession(const std::string& id, const char* agentState = R"({})", int version = 1) {
        auto s = session(id, true);
        s.agentState = json::parse(agentState);
        s.agentStateVersion = version;
        f.store->applySessions({s});
    }
};

// r2 precedes r1 in the text, and boost::json keeps insertion order. Tests expect r2 to be
// announced and answered first.
const char* kTwoRequests =
    R"({"requests":{"r2":{"tool":"Bash","arguments":{"command":"make"}},"r1":{"tool":"Edit","arguments":{}}}})";

}  // namespace

TEST(VoiceAssistant, StartBranches) {
    struct Case {
        const char* name;
        std::string agentId;
        bool experiments, credentials;
        std::optional<TokenResponse> token;
        StartOutcome outcome;
        std::optional<std::string> sentToken, sentAgent;
        std::size_t tokenCalls;
        RealtimeStatus status;
    };
    // With no agent id the assistant is inert and fetches nothing. With experiments off, the
    // configured agent is used without a token. With experiments on, one token fetch supplies both
    // token and agent, and an answer without a token falls back to the configured agent. Without
    // credentials it fails before any fetch, and a throwing fetch ends as unavailable after one
    // call.
    const Case cases[] = {
        {"no agent configured: inert", "", false, true, TokenResponse{}, StartOutcome::inert, {}, {}, 0,
         RealtimeStatus::disconnected},
        {"experiments off: agent id, no token call", "agent-1", false, true, TokenResponse{{"tok"}, {"a"}},
         StartOutcome::started, {}, {"agent-1"}, 0, RealtimeStatus::connecting},
        {"token and its agent", "agent-1", true, true, TokenResponse{{"tok"}, {"agent-srv"}}, StartOutcome::started,
         {"tok"}, {"agent-srv"}, 1, RealtimeStatus::connecting},
        {"answer without token (also a 400): configured agent", "agent-1", true, true, TokenResponse{},
         StartOutcome::started, {}, {"agent-1"}, 1, RealtimeStatus::connecting},
        {"no credentials", "agent-1", true, false, TokenResponse{}, StartOutcome::authenticationFailed, {}, {}, 0,
         RealtimeStatus::disconnected},
        {"token call fails", "agent-1", true, true, std::nullopt, StartOutcome::unavailable, {}, {}, 1,
         RealtimeStatus::disconnected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Fixture per row, with language pt-BR, which must reach the transport as the
        // service code pt-br.
        Fixture x;
        x.agentId = c.agentId;
        x.experiments = c.experiments;
        x.credentials = c.credentials;
        x.tokenAnswer = c.token;
        x.language = "pt-BR";
        x.addSession("s1");
        EXPECT_EQ(x.start("s1"), c.outcome);
        EXPECT_EQ(x.tokenCalls.size(), c.tokenCalls);
        EXPECT_EQ(x.status(), c.status);
        const bool started = c.outcome == StartOutcome::started;
        EXPECT_EQ(x.voice.isStarted(), started);
        EXPECT_EQ(x.voice.currentSessionId(), started ? std::optional<std::string>("s1") : std::nullopt);
        ASSERT_EQ(x.transport.starts.size(), started ? 1u : 0u);
        if (!started) continue;
        const auto& o = x.transport.starts[0];
        EXPECT_EQ(o.sessionId, "s1");
        // rfind with position 0 is a prefix test: the initial context must begin with the
        // active-session header for s1.
        EXPECT_EQ(o.initialContext.rfind("THIS IS AN ACTIVE SESSION: \n\n# Session ID: s1", 0), 0u);
        EXPECT_EQ(o.token, c.sentToken);
        EXPECT_EQ(o.agentId, c.sentAgent);
        EXPECT_EQ(o.language, "pt-br");
    }
}

TEST(VoiceAssistant, StatusMachineAndStop) {
    Fixture x;
    x.addSession("s1");
    ASSERT_EQ(x.start("s1"), StartOutcome::started);
    // A second press while connecting does nothing.
    EXPECT_EQ(x.start("s1"), StartOutcome::busy);
    EXPECT_EQ(x.transport.starts.size(), 1u);
    x.voice.onConnected();
    EXPECT_EQ(x.status(), RealtimeStatus::connected);

    // Mode flips are debounced; the last one wins once the loop runs.
    x.voice.onModeChange("speaking");
    x.voice.onModeChange("listening");
    x.voice.onModeChange("speaking");
    // Right after three quick changes the mode is still idle. Running the loop settles on the last
    // value, speaking.
    EXPECT_EQ(x.f.store->realtimeMode(), RealtimeMode::idle);
    ASSERT_TRUE(test::runUntil(x.f.io, [&] { return x.f.store->realtimeMode() == RealtimeMode::speaking; }));
    // A stop is immediate and cancels what is pending.
    x.voice.onModeChange("listening");
    x.voice.stopRealtimeSession();
    EXPECT_EQ(x.transport.ends, 1);
    EXPECT_EQ(x.status(), RealtimeStatus::disconnected);
    // The pending listening change is dropped by the stop, so the mode stays idle after it.
    EXPECT_EQ(x.f.store->realtimeMode(), RealtimeMode::idle);
    EXPECT_FALSE(x.voice.isStarted());
    EXPECT_FALSE(x.voice.currentSessionId());

    // A failed microphone or service start is "error", and the next press starts again.
    ASSERT_EQ(x.start("s1"), StartOutcome::started);
    x.voice.onStartFailed();
    EXPECT_EQ(x.status(), RealtimeStatus::error);
    EXPECT_FALSE(x.voice.isStarted());
    ASSERT_EQ(x.start("s1"), StartOutcome::started);

    // The service's error or disconnect ends the conversation: nothing more is sent into it.
    x.voice.onConnected();
    x.voice.onError();
    EXPECT_EQ(x.status(), RealtimeStatus::disconnected);
    x.transport.context.clear();
    // After onError the conversation has ended, so onReady sends nothing into it.
    x.voice.onReady("s1");
    EXPECT_TRUE(x.transport.messages.empty());

    // The page hosting the conversation went away.
    ASSERT_EQ(x.start("s1"), StartOutcome::started);
    x.voice.onConnected();
    x.voice.setTransport(nullptr);
    EXPECT_EQ(x.status(), RealtimeStatus::disconnected);
    // Without a transport, a later start is inert instead of started.
    EXPECT_EQ(x.start("s1"), StartOutcome::inert);
}

TEST(VoiceAssistant, StoppedWhileConnectingRefusesTheLateConnection) {
    Fixture x;
    x.addSession("s1");
    ASSERT_EQ(x.start("s1"), StartOutcome::started);
    x.voice.stopRealtimeSession();
    x.voice.onConnected();
    // The count of 2 comes from the stop's end plus a second end that refuses the connection
    // arriving after the stop.
    EXPECT_EQ(x.transport.ends, 2);
    EXPECT_EQ(x.status(), RealtimeStatus::disconnected);
}

TEST(VoiceAssistant, FocusAndFullContextOncePerConversation) {
    Fixture x;
    x.addSession("s1");
    x.addSession("s2");
    x.connected("s1");
    x.voice.onSessionFocus("s1");
    x.voice.onSessionFocus("s1");
    x.voice.onSessionFocus("s2");
    x.voice.onSessionFocus("s1");
    x.voice.onSessionFocus("s2");
    // Repeating a focus on the already focused session sends nothing. The first focus on s2 sends
    // its full context and then the short focus line. s1 needs only the line, because its context
    // opened the conversation. Five updates in all.
    ASSERT_EQ(x.transport.context.size(), 5u);
    EXPECT_EQ(x.transport.context[0], "Session became focused: s1");  // s1's context opened the conversation
    EXPECT_EQ(x.transport.context[1].rfind("# Session ID: s2", 0), 0u);
    EXPECT_EQ(x.transport.context[2], "Session became focused: s2");
    EXPECT_EQ(x.transport.context[3], "Session became focused: s1");
    EXPECT_EQ(x.transport.context[4], "Session became focused: s2");

    // Stopping leaves the set; the next start clears it, so s2's context is sent again.
    x.voice.stopRealtimeSession();
    x.connected("s1");
    x.voice.onSessionFocus("s2");
    // The restart cleared the set of sessions already described, so s2's full context comes first
    // again.
    ASSERT_EQ(x.transport.context.size(), 2u);
    EXPECT_EQ(x.transport.context[0].rfind("# Session ID: s2", 0), 0u);
}

TEST(VoiceAssistant, MessagesAndReady) {
    Fixture x;
    x.addSession("s1");
    messages::Message m;
    m.kind = messages::Message::Kind::AgentText;
    m.text = "All tests pass.";
    const store::MessagePtr msg = std::make_shared<const messages::Message>(m);

    // Nothing is sent before a conversation is started.
    x.voice.onMessages("s1", {msg});
    x.voice.onReady("s1");
    EXPECT_TRUE(x.transport.context.empty() && x.transport.messages.empty());

    x.connected("s1");
    x.voice.onMessages("s1", {msg});
    // An empty batch, like the online and offline events after it, sends nothing. Only the first
    // batch becomes a context update, and only onReady becomes a text message.
    x.voice.onMessages("s1", {});
    x.voice.onReady("s1");
    x.voice.onSessionOnline("s1");
    x.voice.onSessionOffline("s1");
    EXPECT_EQ(x.transport.context,
              std::vector<std::string>{"New messages in session: s1\n\nClaude Code: \n<text>All tests pass.</text>"});
    EXPECT_EQ(x.transport.messages, std::vector<std::string>{readyText("s1")});
}

TEST(VoiceAssistant, PermissionRequestsAnnouncedOnceAndOnlyTheOwnSessionsAsMessages) {
    Fixture x;
    x.addSession("s1");
    x.addSession("other", R"({"requests":{"o1":{"tool":"Bash","arguments":{}}}})");
    x.connected("s1");

    x.addSession("s1", kTwoRequests, 2);
    // The session's own requests become text messages, each id once, in the agent state's order.
    x.voice.onPermissionRequested("s1");
    // Every agent-state update reports the first request again.
    x.voice.onPermissionRequested("s1");
    // Another session's request becomes context: that session's full context first, because it was
    // not yet described, and then a single notice.
    x.voice.onPermissionRequested("other");
    x.voice.onPermissionRequested("other");
    ASSERT_EQ(x.transport.messages.size(), 2u);
    EXPECT_EQ(x.transport.messages[0], permissionRequestText("s1", "r2", "Bash", json::object{{"command", "make"}}));
    EXPECT_EQ(x.transport.messages[1], permissionRequestText("s1", "r1", "Edit", json::object{}));
    // Another session's request is context, once, after that session's context.
    ASSERT_EQ(x.transport.context.size(), 2u);
    EXPECT_EQ(x.transport.context[0].rfind("# Session ID: other", 0), 0u);
    EXPECT_EQ(x.transport.context[1], otherSessionPermissionText("other", "Bash"));

    // A completed id is never announced, also when it still appears among the requests.
    x.addSession("s1", R"({"requests":{"r9":{"tool":"Bash"}},"completedRequests":{"r9":{"status":"approved"}}})", 3);
    // r9 is both requested and completed, so no message is added.
    x.voice.onPermissionRequested("s1");
    EXPECT_EQ(x.transport.messages.size(), 2u);
}

TEST(VoiceAssistant, RequestsWaitingAtTheStartAreAnnouncedOnConnect) {
    Fixture x;
    x.addSession("s1", kTwoRequests);
    ASSERT_EQ(x.start("s1"), StartOutcome::started);
    // Requests that were waiting at the start are held until onConnected and then announced.
    EXPECT_TRUE(x.transport.messages.empty());
    x.voice.onConnected();
    EXPECT_EQ(x.transport.messages.size(), 2u);
}

TEST(VoiceAssistant, MessageTool) {
    Fixture x;
    x.addSession("s1");
    // The tool refuses with noActiveSession before any conversation exists.
    EXPECT_EQ(x.tool("messageClaudeCode", json::object{{"message", "run the tests"}}), tool_results::noActiveSession);
    x.connected("s1");
    const std::pair<json::value, std::string_view> cases[] = {
        {json::object{}, tool_results::invalidMessage},
        {json::object{{"message", ""}}, tool_results::invalidMessage},
        {json::object{{"message", 5}}, tool_results::invalidMessage},
        {json::value(nullptr), tool_results::invalidMessage},
        {json::object{{"message", "run the tests"}}, tool_results::sent},
    };
    // Only a non-empty string message is accepted. A null params value is rejected like a missing
    // or numeric message.
    for (const auto& [params, want] : cases) EXPECT_EQ(x.tool("messageClaudeCode", params), want) << params;
    EXPECT_EQ(x.sent, (std::vector<std::pair<std::string, std::string>>{{"s1", "run the tests"}}));
}

TEST(VoiceAssistant, PermissionTool) {
    Fixture x;
    x.addSession("s1");
    x.addSession("other", R"({"requests":{"o1":{"tool":"Bash"}}})");
    const json::value allow = json::object{{"decision", "allow"}};
    EXPECT_EQ(x.tool("processPermissionRequest", allow), tool_results::noActiveSession);
    x.connected("s1");
    // Only the decisions "allow" and "deny" pass, and a missing decision is invalid.
    EXPECT_EQ(x.tool("processPermissionRequest", json::object{{"decision", "maybe"}}), tool_results::invalidDecision);
    EXPECT_EQ(x.tool("processPermissionRequest", json::object{}), tool_results::invalidDecision);
    // Another session's request is never answered by voice, even when announced.
    x.voice.onPermissionRequested("other");
    EXPECT_EQ(x.tool("processPermissionRequest", allow), tool_results::noActiveRequest);
    // A request present but not yet announced is not answered either.
    x.addSession("s1", kTwoRequests, 2);
    // A request that is present but not yet announced does not count as active.
    EXPECT_EQ(x.tool("processPermissionRequest", allow), tool_results::noActiveRequest);

    x.voice.onPermissionRequested("s1");
    EXPECT_EQ(x.tool("processPermissionRequest", allow), tool_results::done);
    x.answerFails = true;
    // When the answer call throws, the tool returns the failure text for the given decision rather
    // than propagating the exception.
    EXPECT_EQ(x.tool("processPermissionRequest", json::object{{"decision", "deny"}}), tool_results::failed("deny"));
    // The first in map order both times: the agent state has not moved on yet.
    using Answer = std::tuple<std::string, std::string, bool>;
    // The fake answer does not change agent state, so r2 stays the first request and is answered
    // both times.
    EXPECT_EQ(x.answers, (std::vector<Answer>{{"s1", "r2", true}, {"s1", "r2", false}}));
    EXPECT_EQ(x.tool("nonsense", json::object{}), "error (unknown tool nonsense)");
}
