// The sync engine: start, activity coalescing, sending and resuming without a
// server, then against the real testbed relay and simulator: streaming,
// faults, and settings changed on two clients at once.
#include "app/core_app.hpp"
#include "log/dev_log.hpp"
#include "persistence/kv_store.hpp"
#include "support/testbed_process.hpp"
#include "sync/sync_rig.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace quorvel::test {
namespace {

namespace asio = boost::asio;

// Nothing listens here: requests fail at once and the queues keep retrying.
const std::string kNowhere = "http://127.0.0.1:9";

// Builds a store session with fixed timestamps and an empty agentState object. It registers no key
// with the engine's encryption, so the engine cannot read it until a test registers one.
store::Session localSession(std::string id, json::object metadata) {
    store::Session s;
    s.id = std::move(id);
    s.createdAt = s.updatedAt = 1'700'000'000'000;
    s.metadata = json::value(std::move(metadata));
    s.agentState = json::object{};
    return s;
}

// The first start throws over the key length. The second, with valid credentials, is then ignored:
// no encryption is made and no socket connects.
TEST(SyncEngineStart, RefusesASecretOfTheWrongLengthAndStartsOnlyOnce) {
    asio::io_context io;
    SyncRig rig(io, kNowhere);
    // Thirty-one 'x' bytes, url-safe base64 encoded. The decoded length is one short of the 32 the
    // engine wants.
    auth::AuthCredentials bad{kToken, b64url(std::string(31, 'x'))};
    try {
        await(io, rig.engine().syncRestore(bad));
        FAIL() << "a 31-byte secret was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid secret key length: 31, expected 32");
    }
    // A start that failed still counts: the next one does nothing.
    await(io, rig.engine().syncRestore({kToken, kSecret}));
    EXPECT_EQ(rig.engine().encryption(), nullptr);
    EXPECT_FALSE(rig.socket().hasConnection());
}

// A start that refuses its credentials leaves nothing running, on both start paths.
TEST(SyncEngineStart, AMalformedTokenFailsBeforeTheSocketConnects) {
    // Each path gets its own loop and rig, so a start on one path cannot affect the checks on the
    // other.
    for (const bool create : {false, true}) {
        asio::io_context io;
        SyncRig rig(io, kNowhere);
        try {
            if (create)
                await(io, rig.engine().syncCreate({"not-a-token", kSecret}));
            else
                await(io, rig.engine().syncRestore({"not-a-token", kSecret}));
            // ADD_FAILURE records the failure but lets the test go on. The socket, stopped and
            // encryption checks below still run for both paths.
            ADD_FAILURE() << "a malformed token was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Invalid token format");
        }
        EXPECT_FALSE(rig.socket().hasConnection()) << create;
        EXPECT_TRUE(rig.engine().stopped()) << create;
        EXPECT_EQ(rig.engine().encryption(), nullptr) << create;
    }
}

// Counts the dev-log lines that contain text. Tests clear the log first, so the count covers only
// their own steps.
std::size_t logLinesWith(std::string_view text) {
    const auto lines = log::devLog().lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// A page showing a stale id, or a session whose key this client lacks, starts
// no queue that retries forever; the unreadable one is reported once.
TEST(SyncEngineUnits, MessagesOfUnknownOrUnreadableSessionsAreNotRetried) {
    // Nothing listens at kNowhere, so any fetch the engine started would fail and retry. Each
    // awaitSessionIdle is bounded to two seconds.
    asio::io_context io;
    SyncRig rig(io, kNowhere);
    await(io, rig.engine().syncRestore({kToken, kSecret}));
    log::devLog().clear();
    // "gone" is not in the store at all. The assertions below expect it to leave no trace in the
    // log.
    rig.engine().onSessionVisible("gone");
    await(io, rig.engine().awaitSessionIdle("gone"), 2s);

    // "s1" is in the store, but the engine holds no key for it, so it counts as unreadable.
    rig.store().applySessions({localSession("s1", {{"path", "/p"}, {"host", "h"}})});
    // It is made visible twice, yet the log line is expected only once.
    for (int i = 0; i < 2; ++i) {
        rig.engine().onSessionVisible("s1");
        await(io, rig.engine().awaitSessionIdle("s1"), 2s);
    }
    EXPECT_EQ(logLinesWith("session s1 cannot be read"), 1u);
    EXPECT_EQ(logLinesWith("gone"), 0u);
}

// Time owned by the test.
class ManualTimer : public async::OneShotTimer {
public:
    // The timer reads the test's clock through the pointer. Advancing now and calling tick is the
    // only way it fires.
    explicit ManualTimer(std::int64_t* now) : now_(now) {}
    // Due time is the clock plus the delay. For example, a 2000 ms delay started at 0 is due at
    // 2000.
    void start(std::chrono::milliseconds delay, std::function<void()> fire) override {
        due_ = *now_ + delay.count();
        fire_ = std::move(fire);
    }
    // Clearing fire_ is all a cancel does. tick then finds nothing to run and running() reports
    // false.
    void cancel() override { fire_ = nullptr; }
    bool running() const override { return fire_ != nullptr; }
    void tick() {
        // std::exchange empties fire_ before calling the old callback. running() is therefore
        // false inside the callback, and a start() made from within it keeps its new callback.
        if (fire_ && *now_ >= due_) std::exchange(fire_, nullptr)();
    }

private:
    std::int64_t* now_;
    std::int64_t due_ = 0;
    std::function<void()> fire_;
};

TEST(SyncEngineUnits, ActivityEventsReachTheStoreCoalescedByTheEnginesClock) {
    asio::io_context io;
    std::int64_t now = 0;
    ManualTimer* timer = nullptr;
    sync::SyncOptions options;
    // The engine creates timers through this factory. timer always points at the most recent one,
    // which the test ticks.
    options.makeTimer = [&] {
        auto t = std::make_unique<ManualTimer>(&now);
        timer = t.get();
        return t;
    };
    SyncRig rig(io, kNowhere, options);
    rig.store().applySessions({localSession("s1", {{"path", "/p"}, {"host", "h"}})});
    const std::int64_t t0 = 1'700'000'000'000;
    auto activity = [&](bool active, bool thinking, std::int64_t at) {
        rig.engine().handleEphemeralUpdate(
            json::object{{"type", "activity"}, {"id", "s1"}, {"active", active}, {"activeAt", at}, {"thinking", thinking}});
    };
    auto stored = [&] { return *rig.store().session("s1"); };

    // t0 is an epoch time in milliseconds. The events carry it while the test's clock starts at 0.
    activity(true, false, t0);  // first: at once
    EXPECT_TRUE(stored().active);
    EXPECT_EQ(stored().activeAt, t0);
    // The repeated state is held back. It lands at 2000 but not at 1999, so the delay is exactly
    // 2000 ms.
    activity(true, false, t0 + 30'000);  // same state, 30 s on: after the delay
    EXPECT_EQ(stored().activeAt, t0);
    now += 1999;
    timer->tick();
    EXPECT_EQ(stored().activeAt, t0);
    now += 1;
    timer->tick();
    EXPECT_EQ(stored().activeAt, t0 + 30'000);
    // This event comes 61 s after the last stored activeAt. That is over a minute, so it is not
    // held back.
    activity(true, false, t0 + 30'000 + 61'000);  // more than a minute on: at once
    EXPECT_EQ(stored().activeAt, t0 + 91'000);
    activity(true, true, t0 + 92'000);  // thinking flipped: at once, with thinkingAt
    EXPECT_TRUE(stored().thinking);
    EXPECT_EQ(stored().thinkingAt, t0 + 92'000);
    // Invalid events (no `thinking`) and unknown sessions change nothing.
    rig.engine().handleEphemeralUpdate(json::object{{"type", "activity"}, {"id", "s1"}, {"active", false}, {"activeAt", 1}});
    activity(false, false, t0 + 200'000);
    EXPECT_FALSE(stored().active);
    // An activity event for an id the store lacks does not create a session.
    rig.engine().handleEphemeralUpdate(
        json::object{{"type", "activity"}, {"id", "nope"}, {"active", true}, {"activeAt", t0}, {"thinking", false}});
    EXPECT_EQ(rig.store().session("nope"), nullptr);
}

TEST(SyncEngineUnits, SendingShowsAtOnceAndWaitsInTheOutboxWhileTheRelayIsAway) {
    asio::io_context io;
    sync::SyncOptions options;
    // A frozen clock gives every message the same timestamp, so the order shown cannot come from
    // time.
    options.now = [] { return 1.7e12; };  // every send in the same millisecond
    SyncRig rig(io, kNowhere, options);
    await(io, rig.engine().syncRestore({kToken, kSecret}));
    // The test registers "s1" by hand so the engine can seal its messages. "unknown" has neither a
    // key nor a store entry.
    rig.engine().encryption()->initializeSessions({{"s1", std::nullopt}});
    auto s1 = localSession("s1", {{"path", "/p"}, {"host", "h"}, {"sandbox", json::object{{"enabled", true}}}});
    rig.store().applySessions({s1});
    // The third argument is the display text, shown in place of the text that is sent.
    rig.engine().sendMessage("s1", "hello", std::string("Hello!"));
    rig.engine().sendMessage("unknown", "ignored");
    runFor(io, 50ms);
    const auto* entry = rig.store().sessionMessages("s1");
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(entry->messages().size(), 1u);
    EXPECT_EQ(entry->messages().front()->text, "hello");
    EXPECT_EQ(entry->messages().front()->displayText, "Hello!");
    // The relay is unreachable, so the message stays in the outbox. The message sent to an unknown
    // session never enters one.
    EXPECT_EQ(rig.engine().outboxSize("s1"), 1u);
    EXPECT_EQ(rig.engine().outboxSize("unknown"), 0u);
    // Sent in the same millisecond, they still show in the order they were sent.
    rig.engine().sendMessage("s1", "second");
    rig.engine().sendMessage("s1", "third");
    runFor(io, 50ms);
    std::vector<std::string> shown;  // oldest first, as on screen
    // messages() holds the newest first, so walking it backwards gives sending order.
    for (auto it = entry->messages().rbegin(); it != entry->messages().rend(); ++it) shown.push_back((*it)->text);
    EXPECT_EQ(shown, (std::vector<std::string>{"hello", "second", "third"}));
    // The sandbox makes "bypassPermissions" the mode the message travels with.
    EXPECT_EQ(sync::SyncEngine::resolveMessageModeMeta(*rig.store().session("s1")).permissionMode, "bypassPermissions");
}

// Only a claude or codex session with a provider id, a machineId and no archived lifecycle gets a
// payload. Each failing case below misses exactly one of these, and "missing" is not in the store.
TEST(SyncEngineUnits, ResumePayloadOnlyForResumableSessions) {
    asio::io_context io;
    SyncRig rig(io, kNowhere);
    await(io, rig.engine().syncRestore({kToken, kSecret}));
    json::object base{{"path", "/p"}, {"host", "h"}, {"machineId", "m1"}};
    // Copies base and overlays the extra keys, so every session shares path, host and machineId
    // unless it is built without base.
    auto with = [&](json::object extra) {
        json::object m = base;
        for (auto& [k, v] : extra) m[k] = v;
        return m;
    };
    rig.store().applySessions({
        localSession("claude", with({{"flavor", "claude"}, {"claudeSessionId", "c-1"}})),
        localSession("codex", with({{"flavor", "codex"}, {"codexSessionId", "x-1"}, {"codexConversationId", "conv"}})),
        localSession("gemini", with({{"flavor", "gemini"}})),
        localSession("archived", with({{"flavor", "claude"}, {"claudeSessionId", "c"}, {"lifecycleState", "archived"}})),
        localSession("noMachine", {{"path", "/p"}, {"host", "h"}, {"flavor", "claude"}, {"claudeSessionId", "c"}}),
        localSession("noProviderId", with({{"flavor", "claude"}})),
    });
    for (const char* id : {"gemini", "archived", "noMachine", "noProviderId", "missing"})
        EXPECT_FALSE(rig.engine().getSessionResumePayload(id)) << id;
    auto claude = rig.engine().getSessionResumePayload("claude");
    ASSERT_TRUE(claude);
    EXPECT_EQ(claude->providerSessionId, "c-1");
    EXPECT_FALSE(claude->providerConversationId);
    // "claude" has no data key, so it resumes as legacy. Its encryptionKey is then expected to be
    // standard base64 of 32 bytes of 0x2a, which is what kSecret must hold.
    EXPECT_EQ(claude->session.at("encryptionVariant"), "legacy");
    const std::string secretBytes(32, '\x2a');
    EXPECT_EQ(claude->session.at("encryptionKey"),
              json::value(b64(reinterpret_cast<const unsigned char*>(secretBytes.data()), secretBytes.size())));
    auto codex = rig.engine().getSessionResumePayload("codex");
    ASSERT_TRUE(codex);
    EXPECT_EQ(codex->providerConversationId, "conv");
}

// ---- against the testbed

struct Account {
    // Each account gets a fresh random secret. Its token comes from signing up with the relay
    // under that secret.
    std::string secret = randomSecret();
    std::string token;
    auth::AuthCredentials credentials() const { return {token, secret}; }
};

Account signUp(asio::io_context& io, const TestRelay& relay) {
    Account a;
    a.token = relayToken(io, relay.url(), a.secret);
    return a;
}

// The simulator plays the named scenario with no pacing and a fixed seed, so every run drives the
// same input.
std::unique_ptr<TestMachine> startMachine(const TestRelay& relay, const Account& account, std::string scenario) {
    TestMachine::Options o;
    o.relayUrl = relay.url();
    o.secret = account.secret;
    o.scenario = std::move(scenario);
    o.paceMs = 0;
    o.seed = 7;
    return std::make_unique<TestMachine>(o);
}

// The conversation a fresh client builds from the relay's messages in one go.
std::vector<std::string> freshDigest(asio::io_context& io, SyncRig& rig, const TestRelay& relay, const Account& account,
                                     const std::string& sessionId) {
    // Rebuilds the conversation from scratch. Each relay message is decrypted with the session's
    // key, messages that do not open are skipped, and the rest are normalized and reduced in one
    // batch against empty state and the stored agent state.
    auto enc = rig.engine().encryption()->getSessionEncryption(sessionId);
    std::vector<messages::NormalizedMessage> batch;
    for (const auto& m : relayMessages(io, relay.url(), account.token, sessionId)) {
        auto value = enc->decryptRaw(m.content);
        if (!value) continue;
        if (auto n = messages::normalizeRawMessage(m.id, m.localId, m.createdAt, *value)) batch.push_back(std::move(*n));
    }
    store::SessionMessages entry;
    const auto* session = rig.store().session(sessionId);
    messages::AgentState agentState;
    if (session && session->agentState) agentState = messages::parseAgentState(*session->agentState);
    auto result = messages::reducer(entry.reducerState, std::move(batch), &agentState);
    entry.upsert(result.messages);
    return conversationDigest(entry.messages());
}

// Runs the loop until every session of the relay is in the store with the
// conversation the relay's messages make; reports what still differs when time runs out.
::testing::AssertionResult settlesToRelayTruth(asio::io_context& io, SyncRig& rig, const TestRelay& relay,
                                               const Account& account, std::chrono::seconds limit = 30s) {
    // Each pass refetches the relay's session ids and stops at the first session that is missing
    // or differs. Between passes the loop runs for 300 ms. On timeout the last difference is
    // returned.
    std::string difference;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        difference.clear();
        for (const auto& id : relaySessionIds(io, relay.url(), account.token)) {
            // A session only counts as present once both the store has it and the engine can
            // decrypt it.
            if (!rig.store().session(id) || !rig.engine().encryption()->getSessionEncryption(id)) {
                difference = "session " + id + " missing";
                break;
            }
            const auto* entry = rig.store().sessionMessages(id);
            const auto stored = entry ? conversationDigest(entry->messages()) : std::vector<std::string>{};
            const auto expected = freshDigest(io, rig, relay, account, id);
            if (stored != expected) {
                difference = id + ": relay makes " + std::to_string(expected.size()) + " messages, store has " +
                             std::to_string(stored.size());
                // Reports the first mismatch within the shorter list. When one list is a prefix of
                // the other, only the counts are shown.
                for (std::size_t k = 0; k < std::min(stored.size(), expected.size()); ++k)
                    if (stored[k] != expected[k]) {
                        difference += "; first difference at " + std::to_string(k) + ": " + stored[k] + " vs " + expected[k];
                        break;
                    }
                // Marking the differing session visible asks the engine to fetch it again before
                // the next pass.
                rig.engine().onSessionVisible(id);
                break;
            }
        }
        if (difference.empty()) return ::testing::AssertionSuccess();
        runFor(io, 300ms);
    }
    return ::testing::AssertionFailure() << difference;
}

// A signed-in client, then the simulator playing the long scenario unpaced.
struct LongStream {
    // Members are built in declaration order. relay and io must come before account, whose sign-up
    // uses both, and rig needs io and the relay's URL.
    TestRelay relay;
    asio::io_context io;
    Account account = signUp(io, relay);
    SyncRig rig{io, relay.url()};
    std::unique_ptr<TestMachine> machine;
    LongStream() {
        rig.signIn(account.credentials());
        machine = startMachine(relay, account, "long");
        machine->waitOnline();
    }
};

// The simulator's scenario ended, and not in failure (its log then tells why).
::testing::AssertionResult scenarioDone(asio::io_context& io, TestMachine& machine, std::chrono::seconds limit) {
    std::optional<std::string> line;
    // The poll waits 1 ms for the simulator's final line while runUntil keeps the client's loop
    // running.
    if (!runUntil(io, [&] { return (line = machine.waitScenarioDone(1ms)).has_value(); }, limit))
        return ::testing::AssertionFailure() << "the scenario did not end; simulator log:\n" << machine.logTail();
    // A final line containing " failed: " means the scenario ended in failure.
    if (line->find(" failed: ") != std::string::npos)
        return ::testing::AssertionFailure() << *line << "\nsimulator log:\n" << machine.logTail();
    return ::testing::AssertionSuccess();
}

TEST(SyncEngineRelay, LongScenarioStreamsEveryMessageOnceInOrder) {
    LongStream stream;
    // The structured binding names all five members in declaration order.
    auto& [relay, io, account, rig, machine] = stream;
    EXPECT_TRUE(runUntil(io, [&] { return rig.store().isDataReady(); }, 10s));
    ASSERT_TRUE(scenarioDone(io, *machine, 120s));
    ASSERT_TRUE(settlesToRelayTruth(io, rig, relay, account));
    EXPECT_EQ(rig.store().machines().size(), 1u);
    EXPECT_EQ(rig.store().socket().status, net::SocketStatus::connected);
}

TEST(SyncEngineRelay, FaultsDuringTheStreamLeaveTheStoreEqualToTheRelay) {
    LongStream stream;
    auto& [relay, io, account, rig, machine] = stream;
    ASSERT_TRUE(runUntil(io, [&] { return !rig.store().sessions().empty(); }, 20s));
    // The first session in the store is the one queued messages target.
    const std::string target = rig.store().sessions().begin()->first;

    std::vector<std::string> sent;
    auto send = [&] {
        // The number in each text makes it unique, so delivery can be counted per message.
        const auto text = "queued during faults #" + std::to_string(sent.size());
        rig.engine().sendMessage(target, text);
        sent.push_back(text);
    };
    // Each round drops every socket and then queues one message while the client reconnects.
    for (int i = 0; i < 3; ++i) {
        relayFault(io, relay.adminUrl(), {{"kind", "drop-sockets"}});
        send();
        runFor(io, 300ms);
    }
    relayFault(io, relay.adminUrl(), {{"kind", "duplicate-updates"}, {"durationMs", 1500}});
    relayFault(io, relay.adminUrl(), {{"kind", "reorder-updates"}, {"durationMs", 1500}});
    runFor(io, 800ms);
    relayFault(io, relay.adminUrl(), {{"kind", "http-500"}, {"percent", 30}, {"durationMs", 3000}});
    send();
    runFor(io, 1000ms);
    relayFault(io, relay.adminUrl(), {{"kind", "restart"}, {"downMs", 300}});
    send();
    runFor(io, 1500ms);

    // Generous: under ASan on a loaded machine the simulator needs minutes to write the scenario through the faults.
    ASSERT_TRUE(scenarioDone(io, *machine, 400s));
    // The outbox must drain before comparing, or queued messages would not yet be on the relay.
    ASSERT_TRUE(runUntil(io, [&] { return rig.engine().outboxSize(target) == 0; }, 30s));
    ASSERT_TRUE(settlesToRelayTruth(io, rig, relay, account, 45s));

    // Every queued message reached the relay exactly once.
    auto enc = rig.engine().encryption()->getSessionEncryption(target);
    std::map<std::string, int> delivered;
    for (const auto& m : relayMessages(io, relay.url(), account.token, target)) {
        // Messages without a localId are not counted.
        if (!m.localId) continue;
        auto value = enc->decryptRaw(m.content);
        ASSERT_TRUE(value);
        // Each step checks the type before descending into content and then text.
        const auto* content = value->is_object() ? value->as_object().if_contains("content") : nullptr;
        const auto* text = content && content->is_object() ? content->as_object().if_contains("text") : nullptr;
        if (text && text->is_string()) ++delivered[std::string(text->as_string())];
    }
    // operator[] on the map yields 0 for a text that never arrived, so a lost message fails here
    // too.
    for (const auto& text : sent) EXPECT_EQ(delivered[text], 1) << text;
}

// An update for a session this client has not listed refetches the list
// through the sessions queue: a failing fetch is retried and reported, not dropped.
TEST(SyncEngineRelay, RefetchesOfTheSessionListRetryThroughTheQueue) {
    TestRelay relay;
    asio::io_context io;
    const auto account = signUp(io, relay);
    SyncRig rig{io, relay.url()};
    rig.signIn(account.credentials());
    ASSERT_TRUE(runUntil(io, [&] { return rig.store().isDataReady(); }, 20s));
    log::devLog().clear();
    // For 1.5 s every request gets a 500, so the refetch that the update triggers must fail first.
    relayFault(io, relay.adminUrl(), {{"kind", "http-500"}, {"percent", 100}, {"durationMs", 1500}});
    // The update names a session the client never listed. This is what makes the engine refetch
    // the session list.
    rig.engine().handleUpdate(json::parse(R"({"id":"u1","seq":1,"createdAt":1,"body":{"t":"new-message","sid":"unlisted",
        "message":{"id":"m1","seq":1,"content":{"t":"encrypted","c":"AAAA"},"createdAt":1,"updatedAt":1}}})"));
    EXPECT_TRUE(runUntil(io, [&] { return logLinesWith("sync: sessions failed (1 failure") >= 1; }, 10s));
    EXPECT_GE(logLinesWith("Failed to fetch sessions: 500"), 1u);
    // Once the relay answers again the queue settles: the run succeeded.
    EXPECT_NO_THROW(await(io, rig.engine().refreshSessions(), 20s));
}

// A session the full list no longer holds (deleted while this client heard no
// update) leaves the engine as on a delete update: its sync record and hooks go.
TEST(SyncEngineRelay, AFullListForgetsTheSessionsItRemoves) {
    // Applied at once, and in steps over several turns of the loop as a long list is.
    for (const std::size_t stepBytes : {std::size_t{256 * 1024}, std::size_t{0}}) {
        SCOPED_TRACE(stepBytes);
        TestRelay relay;
        asio::io_context io;
        const auto account = signUp(io, relay);
        std::vector<std::string> deleted;
        sync::SyncHooks hooks;
        hooks.sessionDeleted = [&](const std::string& id) { deleted.push_back(id); };
        sync::SyncOptions options;
        options.sessionListStepBytes = stepBytes;
        SyncRig rig{io, relay.url(), std::move(options), std::move(hooks)};
        rig.signIn(account.credentials());
        ASSERT_TRUE(runUntil(io, [&] { return rig.store().isDataReady(); }, 20s));

        // "gone" exists only in the local store and is absent from the relay's list.
        rig.store().applySessions({localSession("gone", {{"path", "/p"}, {"host", "h"}})});
        // Making it visible and waiting for idle gives the engine its own record of "gone" before
        // the full list removes it.
        rig.engine().onSessionVisible("gone");
        await(io, rig.engine().awaitSessionIdle("gone"), 5s);
        await(io, rig.engine().refreshSessions(), 20s);
        EXPECT_EQ(rig.store().session("gone"), nullptr);
        // The deletion hook runs exactly once, for "gone" alone.
        EXPECT_EQ(deleted, std::vector<std::string>{"gone"});
    }
}

TEST(SyncEngineRelay, SettingsChangedOnTwoClientsAtOnceBothSurvive) {
    TestRelay relay;
    asio::io_context io;
    auto account = signUp(io, relay);
    SyncRig first(io, relay.url());
    SyncRig second(io, relay.url());
    first.signIn(account.credentials());
    // The second client has its own token but shares the account secret, so both read the same
    // settings.
    second.signIn({relayToken(io, relay.url(), account.secret), account.secret});

    // Both change settings in the same turn: one upload meets a newer version.
    first.engine().applySettings(json::object{{"experiments", true}, {"avatarStyle", "pixels"}});
    second.engine().applySettings(json::object{{"viewInline", true}, {"avatarStyle", "gradient"}});
    // Settled means both pending queues are empty and both clients hold the same version and the
    // same settings.
    auto settled = [&] {
        return first.state().persistence().loadPendingSettings().empty() &&
               second.state().persistence().loadPendingSettings().empty() &&
               first.state().settingsVersion() == second.state().settingsVersion() &&
               first.state().settings() == second.state().settings();
    };
    ASSERT_TRUE(runUntil(io, settled, 20s));
    const auto& s = first.state().settings();
    EXPECT_EQ(s.at("experiments"), true);
    EXPECT_EQ(s.at("viewInline"), true);
    // avatarStyle collided, so either value may win. The keys set on only one side must both
    // survive.
    const auto style = std::string(s.at("avatarStyle").as_string());
    EXPECT_TRUE(style == "pixels" || style == "gradient") << style;

    // The relay holds the same.
    auto server = relayGet(io, relay.url() + "/v1/account/settings", account.token);
    auto decrypted = first.engine().encryption()->decryptRaw(server.at("settings").as_string());
    ASSERT_TRUE(decrypted);
    EXPECT_EQ(decrypted->at("experiments"), true);
    EXPECT_EQ(decrypted->at("viewInline"), true);
    // The relay's settingsVersion must equal the one the clients settled on.
    EXPECT_EQ(server.at("settingsVersion").to_number<std::int64_t>(), *first.state().settingsVersion());
}

}  // namespace
}  // namespace quorvel::test

namespace quorvel::test {
namespace {

// The app as the shell runs it: signed in at start-up, synced, then signed out.
struct App {
    // Declaration order matters: io is built before core and destroyed after it, so the app never
    // outlives its executor.
    TempDir dir;
    std::shared_ptr<auth::FakeCredentialStore> keyring = std::make_shared<auth::FakeCredentialStore>();
    asio::io_context io;
    std::unique_ptr<app::CoreApp> core;
    bridge::ClientId client = 0;
    int nextId = 1;

    // The app reads its server URL from the callback and gets the relay's. The connected client's
    // push sink discards what it receives.
    explicit App(std::string relayUrl) {
        core = std::make_unique<app::CoreApp>(io.get_executor(), app::HostInfo{"browser", {}},
                                              device::DeviceState::Options{dir.path(), keyring});
        core->setServerUrlSource([relayUrl] { return relayUrl; });
        client = core->bridge().connect([](std::string) {});
    }
    // Sends one request with a fresh id and runs the loop up to 20 s for the reply. It returns
    // null when none arrives, after recording a failure.
    json::value call(std::string_view method, json::value params = json::object{}) {
        std::optional<std::string> reply;
        json::object request{{"id", nextId++}, {"method", method}, {"params", std::move(params)}};
        core->bridge().handle(client, json::serialize(request), [&](std::string r) { reply = std::move(r); });
        EXPECT_TRUE(runUntil(io, [&] { return reply.has_value(); }, 20s)) << method;
        return reply ? json::parse(*reply) : json::value(nullptr);
    }
};

TEST(SyncCoreApp, StoredCredentialsSyncAtStartUpAndSignOutLeavesNothingBehind) {
    TestRelay relay;
    App app(relay.url());
    const std::string secret = randomSecret();
    const std::string token = relayToken(app.io, relay.url(), secret);
    // The credentials sit in the keyring before "hello", so start-up signs in on its own.
    app.keyring->write(auth::kCredentialsKey, credentials(token, secret));

    app.call("hello");
    ASSERT_NE(app.core->store(), nullptr);
    ASSERT_TRUE(runUntil(app.io, [&] { return app.core->store()->isDataReady(); }, 15s));
    EXPECT_TRUE(runUntil(app.io, [&] { return app.core->socket().status() == net::SocketStatus::connected; }, 15s));

    // A settings change goes through the engine to the relay.
    app.call("settings.apply", json::object{{"delta", {{"experiments", true}}}});
    ASSERT_TRUE(runUntil(app.io, [&] { return app.core->state().persistence().loadPendingSettings().empty(); }, 15s));
    auto server = relayGet(app.io, relay.url() + "/v1/account/settings", token);
    EXPECT_TRUE(server.at("settings").is_string());

    // Sign out while work is in flight: nothing of the account is written afterwards.
    app.call("settings.apply", json::object{{"delta", {{"viewInline", true}}}});
    // Going to the background and back while a settings upload may still be pending puts work in
    // flight right before the logout.
    app.call("app.visibility", json::object{{"state", "background"}});
    app.call("app.visibility", json::object{{"state", "active"}});
    EXPECT_TRUE(app.call("auth.logout").as_object().contains("result"));
    EXPECT_EQ(app.core->store(), nullptr);
    EXPECT_EQ(app.core->syncEngine(), nullptr);
    EXPECT_FALSE(app.core->socket().hasConnection());
    // The loop runs on after the logout so that any late write would reach the store before the
    // check.
    runFor(app.io, 1500ms);
    auto kv = persistence::KvStore::open(app.dir.path() + "/device.sqlite3");
    for (const char* key : {"settings", "pending-settings", "profile"})
        EXPECT_EQ(kv->get("default", key), std::nullopt) << key;
    // After logout the bridge answers with an error instead of a result.
    EXPECT_EQ(app.call("session.sendMessage", json::object{{"sessionId", "s"}, {"text", "t"}}).at("error").at("message"),
              "Not signed in");
}

// Two ended sessions, one per key variant, that the app can resume on their machine.
const char* const kResumeScenario = R"({
  "name": "resume", "seed": 5, "paceMs": 0,
  "projects": [{ "name": "repo", "files": { "README.md": "# repo\n" } }],
  "sessions": [
    { "key": "keyed", "project": "repo", "name": "Keyed", "agent": "claude", "variant": "dataKey", "end": "ready",
      "steps": [{ "user": "Hello." }] },
    { "key": "legacy", "project": "repo", "name": "Legacy", "agent": "claude", "variant": "legacy", "end": "ready",
      "steps": [{ "user": "Hello." }] }
  ]
})";

// The simulator writes two ended sessions. A second simulator then comes up under the same machine
// id, standing in for a daemon restart, and each session is resumed through the bridge.
TEST(SyncCoreApp, ResumeThroughTheBridgeRestartsTheSessionOnTheSimulatedMachine) {
    TestRelay relay;
    App app(relay.url());
    const auto account = signUp(app.io, relay);
    app.keyring->write(auth::kCredentialsKey, credentials(account.token, account.secret));
    TempDir dir;
    std::ofstream(dir.path() + "/resume.json") << kResumeScenario;
    auto machine = startMachine(relay, account, dir.path() + "/resume.json");
    machine->waitOnline();
    ASSERT_TRUE(machine->waitScenarioDone()) << machine->logTail();

    app.call("hello");
    ASSERT_NE(app.core->store(), nullptr);
    // Finds a session by its metadata name by scanning every stored session.
    auto named = [&](std::string_view name) -> const store::Session* {
        for (const auto& [id, s] : app.core->store()->sessions())
            if (const auto* n = s.metadataField("name"); n && n->is_string() && n->get_string() == name) return &s;
        return nullptr;
    };
    ASSERT_TRUE(runUntil(app.io, [&] { return named("Keyed") && named("Legacy") && app.core->store()->isDataReady(); }, 20s));
    // The machine's daemon restarts: its sessions' processes are gone and have to be resumed.
    const auto machineId = machine->machineId();
    // Resetting the simulator takes the old machine away. The new one reuses the id so the
    // sessions still belong to it.
    machine.reset();
    TestMachine::Options o;
    o.relayUrl = relay.url();
    o.secret = account.secret;
    o.machineId = machineId;
    machine = std::make_unique<TestMachine>(o);
    machine->waitOnline();
    ASSERT_TRUE(runUntil(app.io, [&] {
        const auto* m = app.core->store()->machine(machineId);
        return m && m->active;
    }, 20s));

    for (const char* name : {"Keyed", "Legacy"}) {
        const std::string id = named(name)->id;
        // The metadata version before the resume tells a later update from the state already held.
        const auto version = named(name)->metadataVersion;
        const auto reply = app.call("session.resume", json::object{{"sessionId", id}});
        ASSERT_TRUE(reply.as_object().contains("result")) << json::serialize(reply);
        EXPECT_EQ(reply.at("result").at("type"), "success") << name << ": " << json::serialize(reply);
        // The machine started it again and said so in the session's metadata.
        EXPECT_TRUE(runUntil(app.io, [&] {
            const auto* s = app.core->store()->session(id);
            const auto* state = s ? s->metadataField("lifecycleState") : nullptr;
            return s && s->metadataVersion > version && state && state->is_string() && state->get_string() == "running";
        }, 20s)) << name << "\n" << machine->logTail();
    }
}

}  // namespace
}  // namespace quorvel::test
