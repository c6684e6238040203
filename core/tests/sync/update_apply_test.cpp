// Pushed updates applied to an in-memory store with typed values: no socket,
// no relay, no queue. Each case says what the engine has to do next.
#include "sync/update_apply.hpp"

#include "crypto_test_support.hpp"
#include "formats/records.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace quorvel::sync {
namespace {

using crypto::testing::keyOf;

// The account's keys as both sides hold them, and a store knowing session
// "s1" and machine "m1" (with their keys) plus "s-nokey" without one.
struct Account {
    // The io_context is only here to give the store an executor; the tests never run it.
    boost::asio::io_context io;
    // The account root key is keyOf(0). Record payloads pass through the formats validator.
    crypto::Encryption keys = crypto::Encryption::create(keyOf(0), formats::recordPayloadValidator());
    std::unique_ptr<store::Store> store;

    // The fixture is shared by every case. Session s1 is stored at seq 4 with metadata version 1
    // and has key keyOf(7). s-nokey is stored but never given a key. m1 is registered without a
    // key of its own and is stored with createdAt 5. The cases below compare against these
    // numbers.
    Account() {
        keys.initializeSessions({{"s1", keyOf(7)}});
        keys.initializeMachines({{"m1", std::nullopt}});
        store::Store::Options o;
        o.executor = io.get_executor();
        store = std::make_unique<store::Store>(std::move(o));
        std::vector<store::Session> sessions(2);
        sessions[0].id = "s1";
        sessions[0].seq = 4;
        sessions[0].metadata = json::object{{"path", "/old"}, {"host", "h"}};
        sessions[0].metadataVersion = 1;
        sessions[1].id = "s-nokey";
        // This store entry is what lets the update tests reach s1, whereas s-unknown is present in
        // neither the keys nor the store.
        store->applySessions(std::move(sessions));
        store::Machine m;
        m.id = "m1";
        m.createdAt = 5;
        store->applyMachines({m}, true);
    }

    // Always seals with s1's key, whatever session a message claims. The "key not known yet" case
    // therefore carries an s1-sealed record under s-unknown.
    std::string seal(const json::value& v) { return keys.getSessionEncryption("s1")->encryptRawRecord(v); }

    // Builds a pushed message whose id is "m" plus the seq (seq 5 gives "m5"), with createdAt 900
    // and the sealed record under "c".
    formats::NewMessageUpdate message(const std::string& sid, std::int64_t seq, const json::value& record) {
        formats::NewMessageUpdate u{sid, {}};
        u.message.message.id = "m" + std::to_string(seq);
        u.message.message.seq = seq;
        u.message.message.createdAt = 900;
        u.message.message.content = json::object{{"t", "encrypted"}, {"c", seal(record)}};
        return u;
    }
};

// Each container has id "u" and createdAt 1000. The 1000 is what later shows up as updatedAt and
// activeAt. The body matters only for account updates.
formats::UpdateContainer container(std::int64_t seq, json::object body = {}) {
    return formats::UpdateContainer{"u", seq, 1000, formats::UpdateKind::NewMessage, std::move(body)};
}

const json::value kUserText = json::parse(R"({"role":"user","content":{"type":"text","text":"hi"}})");
const json::value kTurnStart = json::parse(
    R"({"role":"agent","content":{"type":"acp","provider":"gemini","data":{"type":"task_started","id":"t"}}})");
const json::value kTurnEnd = json::parse(
    R"({"role":"agent","content":{"type":"acp","provider":"gemini","data":{"type":"task_complete","id":"t"}}})");
// The callId "call-9" matches nothing the store knows, which is what the "unknown call" case
// depends on.
const json::value kToolResult = json::parse(
    R"({"role":"agent","content":{"type":"acp","provider":"gemini","data":{"type":"tool-result","callId":"call-9","output":"ok","id":"d1"}}})");

// A message applies directly only when its seq is exactly lastSeq + 1 (4 then 5). A seq of 7
// leaves a hole, 4 repeats, and a missing lastSeq means the timeline was never fetched; each of
// these asks for a message refetch instead. A turn start that follows on is still refetched, but
// it marks the session as thinking. An unknown session needs a sessions refetch and has nothing to
// move on.
TEST(SyncUpdateApply, NewMessageAppliesDirectlyOnlyWhenItFollowsTheTimeline) {
    struct Case {
        const char* name;
        std::string sid;
        std::optional<std::int64_t> lastSeq;
        std::int64_t seq;
        json::value record;
        bool refetchSessions, direct, refetchMessages, git;
        std::optional<bool> thinking;  // of the moved-on session; nullopt: no session to move on
    };
    const Case cases[] = {
        {"follows on", "s1", 4, 5, kUserText, false, true, false, false, false},
        {"hole before it", "s1", 4, 7, kUserText, false, false, true, false, false},
        {"already seen", "s1", 4, 4, kUserText, false, false, true, false, false},
        {"timeline never fetched", "s1", std::nullopt, 1, kUserText, false, false, true, false, false},
        {"turn starts", "s1", 4, 5, kTurnStart, false, false, true, false, true},
        {"tool result of an unknown call", "s1", 4, 5, kToolResult, false, true, false, true, false},
        {"key not known yet", "s-unknown", 4, 5, kUserText, true, false, false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        Account a;
        // The container's seq of 42 is separate from the message's own seq, and the touch checks
        // below confirm that the session takes 42, not the message seq.
        auto plan = planNewMessage(*a.store, a.keys, container(42), a.message(c.sid, c.seq, c.record), c.lastSeq);
        EXPECT_EQ(plan.refetchSessions, c.refetchSessions) << c.name;
        EXPECT_EQ(plan.direct.has_value(), c.direct) << c.name;
        EXPECT_EQ(plan.refetchMessages, c.refetchMessages) << c.name;
        EXPECT_EQ(plan.invalidateGitStatus, c.git) << c.name;
        ASSERT_EQ(plan.touch.has_value(), c.thinking.has_value()) << c.name;
        // The plan only describes the change; the test applies the touch itself to see what it
        // would do to the stored session.
        if (plan.touch) {
            ASSERT_TRUE(a.store->touchSession(c.sid, *plan.touch)) << c.name;
            const auto& moved = *a.store->session(c.sid);
            // The session's seq follows the update container (42), and updatedAt follows the
            // container's createdAt (1000).
            EXPECT_EQ(moved.seq, 42) << c.name;
            EXPECT_EQ(moved.updatedAt, 1000) << c.name;
            EXPECT_EQ(moved.thinking, *c.thinking) << c.name;
        }
    }

    // A turn's end clears thinking; a session not in the store yet is refetched
    // even when its key is known (the timeline still moves on).
    Account a;
    auto started = *a.store->session("s1");
    started.thinking = true;
    // This stores s1 as thinking first, so the turn-end message that follows (seq 4 then 5) has
    // something to clear.
    a.store->applySessions({started});
    ASSERT_TRUE(a.store->touchSession("s1", *planNewMessage(*a.store, a.keys, container(5), a.message("s1", 5, kTurnEnd), 4).touch));
    EXPECT_FALSE(a.store->session("s1")->thinking);
    // s-new gets a key entry but no store record. Because seal always uses s1's key, the message
    // is sealed again with s-new's own key.
    a.keys.initializeSessions({{"s-new", std::nullopt}});
    auto fresh = a.message("s-new", 1, kUserText);
    fresh.message.message.content =
        json::object{{"t", "encrypted"}, {"c", a.keys.getSessionEncryption("s-new")->encryptRawRecord(kUserText)}};
    // With lastSeq 0, seq 1 follows on, so the message still applies directly. The missing store
    // record asks for a sessions refetch and leaves nothing to touch.
    const auto plan = planNewMessage(*a.store, a.keys, container(1), fresh, 0);
    EXPECT_TRUE(plan.refetchSessions);
    EXPECT_FALSE(plan.touch);
    EXPECT_TRUE(plan.direct);
}

// One update carries metadata at version 2 and agent state at version 3, both sealed with s1's
// key. The result session takes both versions and the container seq 9. The stored s1 was not yet
// controlled by the user, so the switch is reported, and the single request r1 comes back as a
// permission with its tool and arguments.
TEST(SyncUpdateApply, SessionUpdateOpensWhatChangedAndReportsTheAgentsRequests) {
    Account a;
    auto enc = a.keys.getSessionEncryption("s1");
    const json::object newMetadata{{"path", "/new"}, {"host", "h"}};
    const auto agent = json::parse(
        R"({"controlledByUser":true,"requests":{"r1":{"tool":"Bash","arguments":{"command":"ls"}}}})");

    formats::SessionUpdate both{"s1", formats::VersionedValue{2, enc->encryptMetadata(newMetadata)},
                                formats::VersionedValue{3, enc->encryptAgentState(agent)}};
    auto r = applySessionUpdate(*a.store, a.keys, container(9), both);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->session.metadata, json::value(newMetadata));
    EXPECT_EQ(r->session.metadataVersion, 2);
    EXPECT_EQ(r->session.agentStateVersion, 3);
    EXPECT_EQ(r->session.seq, 9);
    EXPECT_TRUE(r->agentStateChanged);
    EXPECT_TRUE(r->becameControlledByUser);
    ASSERT_TRUE(r->permission);
    EXPECT_EQ(r->permission->requestId, "r1");
    EXPECT_EQ(r->permission->tool, "Bash");
    EXPECT_EQ(r->permission->arguments, json::parse(R"({"command":"ls"})"));

    // Already controlled from the terminal: no second switch. A null metadata value changes nothing.
    a.store->applySessions({r->session});
    // The metadata part has version 4 but no value, and the result keeps metadataVersion 2. The
    // agent state has no requests, so no permission is reported.
    formats::SessionUpdate again{"s1", formats::VersionedValue{4, std::nullopt},
                                 formats::VersionedValue{4, enc->encryptAgentState(json::object{{"controlledByUser", true}})}};
    r = applySessionUpdate(*a.store, a.keys, container(10), again);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->becameControlledByUser);
    EXPECT_FALSE(r->permission);
    EXPECT_EQ(r->session.metadataVersion, 2);

    // Metadata alone leaves the agent's follow-ups out.
    formats::SessionUpdate metadataOnly{"s1", formats::VersionedValue{5, enc->encryptMetadata(newMetadata)}, {}};
    r = applySessionUpdate(*a.store, a.keys, container(11), metadataOnly);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->agentStateChanged);

    // Unknown to the store, or without a key: nothing to apply.
    EXPECT_FALSE(applySessionUpdate(*a.store, a.keys, container(12), formats::SessionUpdate{"s-unknown", {}, {}}));
    EXPECT_FALSE(applySessionUpdate(*a.store, a.keys, container(12), formats::SessionUpdate{"s-nokey", {}, {}}));
}

// The stored createdAt of 5 survives the update. updatedAt and activeAt take the container's 1000.
// With both activity fields left as nullopt, the machine counts as active.
TEST(SyncUpdateApply, MachineUpdateKeepsItsCreationAndUnknownMachinesAreRefetched) {
    Account a;
    auto enc = a.keys.getMachineEncryption("m1");
    const json::object metadata{{"host", "box"}, {"platform", "linux"}, {"homeDir", "/home/u"}, {"zeltoHomeDir", "/z"},
                                {"zeltoCliVersion", "1.0.0"}};
    formats::MachineUpdate u{"m1", formats::VersionedValue{2, enc->encryptMetadata(metadata)},
                             formats::VersionedValue{1, enc->encryptDaemonState(json::object{{"status", "running"}})},
                             std::nullopt, std::nullopt};
    auto r = applyMachineUpdate(*a.store, a.keys, container(6), u);
    ASSERT_TRUE(r.machine);
    EXPECT_FALSE(r.refetchMachines);
    EXPECT_EQ(r.machine->createdAt, 5);
    EXPECT_EQ(r.machine->updatedAt, 1000);
    EXPECT_TRUE(r.machine->active);  // an update without the flag means it is alive
    EXPECT_EQ(r.machine->activeAt, 1000);
    EXPECT_EQ(r.machine->metadata, json::value(metadata));
    EXPECT_EQ(r.machine->daemonState, json::value(json::object{{"status", "running"}}));

    // Only the id changes and the sealed values stay the same, so the refetch outcome depends on
    // the id alone.
    u.machineId = "m-unknown";
    r = applyMachineUpdate(*a.store, a.keys, container(6), u);
    EXPECT_TRUE(r.refetchMachines);
    EXPECT_FALSE(r.machine);
}

// Profile fields in the body are merged over the current profile: firstName becomes Bo, lastName
// stays Lee, and timestamp takes the container's 1000. The settings value is opened with the
// account key and returned with its version, 8.
TEST(SyncUpdateApply, AccountUpdateSplitsProfileFieldsFromSealedSettings) {
    Account a;
    const settings::Profile current{{"firstName", "Ann"}, {"lastName", "Lee"}};
    auto r = applyAccountUpdate(current, a.keys,
                                container(3, {{"firstName", "Bo"},
                                              {"settings", {{"value", a.keys.encryptRaw(json::object{{"x", 1}})},
                                                            {"version", 8}}}}));
    ASSERT_TRUE(r.profile);
    EXPECT_EQ(r.profile->at("firstName"), "Bo");
    EXPECT_EQ(r.profile->at("lastName"), "Lee");
    EXPECT_EQ(r.profile->at("timestamp"), 1000);
    ASSERT_TRUE(r.settings);
    EXPECT_EQ(r.settings->value, json::value(json::object{{"x", 1}}));
    EXPECT_EQ(r.settings->version, 8);

    // Settings sealed with another account's key are not taken; no profile field, no profile.
    auto stranger = crypto::Encryption::create(keyOf(1));
    r = applyAccountUpdate(current, a.keys,
                           container(3, {{"settings", {{"value", stranger.encryptRaw(json::object{{"x", 2}})},
                                                       {"version", 9}}}}));
    EXPECT_FALSE(r.profile);
    EXPECT_FALSE(r.settings);
}

// Activity is keyed by session id. An entry is turned into a touch only if its session is in the
// store, so s-unknown is dropped and exactly one touch remains.
TEST(SyncUpdateApply, ActivityTouchesOnlyKnownRecords) {
    Account a;
    std::map<std::string, formats::ActivityEvent> pending{{"s1", {"s1", true, 77, true}},
                                                          {"s-unknown", {"s-unknown", true, 77, false}}};
    const auto touches = applySessionActivity(*a.store, pending);
    ASSERT_EQ(touches.size(), 1u);
    EXPECT_EQ(touches[0].first, "s1");
    // metadataBefore is captured so the test can show that the touch changes only the activity
    // fields.
    const auto metadataBefore = a.store->session("s1")->metadata;
    ASSERT_TRUE(a.store->touchSession("s1", touches[0].second));
    const auto& s1 = *a.store->session("s1");
    EXPECT_TRUE(s1.active);
    EXPECT_TRUE(s1.thinking);
    EXPECT_EQ(s1.activeAt, 77);
    EXPECT_EQ(s1.thinkingAt, 77);
    EXPECT_EQ(s1.metadata, metadataBefore);  // the rest stays as stored

    // Machine activity works the same way: m1 becomes inactive at 88, and an unknown machine
    // yields nothing.
    const auto m = applyMachineActivity(*a.store, {"m1", false, 88});
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->active);
    EXPECT_EQ(m->activeAt, 88);
    EXPECT_FALSE(applyMachineActivity(*a.store, {"m-unknown", true, 88}));
}

}  // namespace
}  // namespace quorvel::sync
