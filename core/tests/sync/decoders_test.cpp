// The session and machine lists decoded without a socket: keys unwrapped,
// payloads opened, and records whose key does not open left out and named.
#include "sync/decoders.hpp"

#include "crypto_test_support.hpp"
#include "encoding/base64.hpp"
#include "formats/records.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace quorvel::sync {
namespace {

using crypto::testing::keyOf;

// Both the writer and the reader are built from this secret, so the reader can unwrap what the
// writer wrapped.
const crypto::Key kSecret = keyOf(0);
// The per-session data key. It is wrapped under the account secret and must come back unchanged in
// dataKeys.
const crypto::Key kDataKey = keyOf(100);

// What the relay lists for an account: records sealed by another client of the same account.
struct Lists {
    // This plays the other client that sealed the records. The session and machine tests each
    // create their own reader with the same secret.
    crypto::Encryption writer = crypto::Encryption::create(kSecret, formats::recordPayloadValidator());
    // The wrapped data key, base64-encoded, is the form a keyed record carries in
    // dataEncryptionKey.
    std::string wrapped = encoding::encodeBase64(writer.encryptEncryptionKey(kDataKey));
    const json::object metadata{{"path", "/p"}, {"host", "h"}};

    // Builds one relay session record. When keyed is true, its metadata is sealed under kDataKey
    // and the wrapped key travels with it. Otherwise dataEncryptionKey is null, as for a legacy
    // session.
    json::object session(const std::string& id, bool keyed) {
        // The id must be registered with the writer first, because getSessionEncryption below is
        // dereferenced without a check.
        writer.initializeSessions({{id, keyed ? std::optional(kDataKey) : std::nullopt}});
        // Every session gets seq 3, and the test checks that value after decoding.
        json::object s{{"id", id},          {"seq", 3},        {"createdAt", 1},       {"updatedAt", 2},
                       {"active", false},    {"activeAt", 0},   {"metadataVersion", 1}, {"agentStateVersion", 0},
                       {"agentState", nullptr}};
        s["metadata"] = writer.getSessionEncryption(id)->encryptMetadata(metadata);
        s["dataEncryptionKey"] = keyed ? json::value(wrapped) : json::value(nullptr);
        return s;
    }
};

// Four records go in and two sessions come out. "broken" is named in unreadable. The record with
// no id is dropped without being named.
TEST(SyncDecoders, SessionListUnwrapsKeysAndLeavesOutWhatDoesNotOpen) {
    // Each session() call registers its id with the writer only. The reader starts out knowing
    // none of them.
    Lists relay;
    auto broken = relay.session("broken", true);
    broken["dataEncryptionKey"] = "AAAA";  // not a wrapped key of this account
    json::array sessions{relay.session("keyed", true), relay.session("legacy", false), broken,
                         json::object{{"no", "id"}}};
    // A fresh reader with the same secret. Whatever it knows after decoding, decodeSessionList put
    // there.
    auto reader = crypto::Encryption::create(kSecret, formats::recordPayloadValidator());
    const auto list = decodeSessionList(json::object{{"sessions", sessions}}, reader);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->sessions.size(), 2u);
    for (const auto& s : list->sessions) {
        EXPECT_EQ(s.metadata, json::value(relay.metadata)) << s.id;
        EXPECT_EQ(s.seq, 3) << s.id;
    }
    EXPECT_EQ(list->unreadable, std::vector<std::string>{"broken"});
    // "legacy" has no data key, so dataKeys holds only "keyed".
    ASSERT_EQ(list->dataKeys.size(), 1u);
    EXPECT_TRUE(list->dataKeys.at("keyed") == kDataKey);
    // The account's encryption now knows the listed sessions, and only those.
    EXPECT_TRUE(reader.getSessionEncryption("keyed"));
    EXPECT_TRUE(reader.getSessionEncryption("legacy"));
    EXPECT_FALSE(reader.getSessionEncryption("broken"));

    // An answer that is not an object holding a "sessions" array yields an empty result.
    for (const char* answer : {R"([])", R"({"sessions":{}})", R"(null)"})
        EXPECT_FALSE(decodeSessionList(json::parse(answer), reader)) << answer;
}

// "m1" is fully formed. "m2" has only an id and a key that does not unwrap. Only "m1" comes back.
TEST(SyncDecoders, MachineListOpensMetadataAndDaemonState) {
    auto writer = crypto::Encryption::create(kSecret, formats::recordPayloadValidator());
    // "m1" is registered with no data key before its payloads are sealed. The reader is never told
    // about it.
    writer.initializeMachines({{"m1", std::nullopt}});
    const auto enc = writer.getMachineEncryption("m1");
    const json::object metadata{{"host", "h"}, {"platform", "linux"}, {"homeDir", "/home/u"}, {"zeltoHomeDir", "/z"},
                                {"zeltoCliVersion", "1.0.0"}};
    json::array machines{json::object{{"id", "m1"},
                                      {"seq", 1},
                                      {"createdAt", 1},
                                      {"updatedAt", 1},
                                      {"active", true},
                                      {"activeAt", 1},
                                      {"metadata", enc->encryptRaw(metadata)},
                                      {"metadataVersion", 2},
                                      {"daemonState", enc->encryptRaw(json::object{{"status", "running"}})},
                                      {"daemonStateVersion", 4.5}},
                         json::object{{"id", "m2"}, {"dataEncryptionKey", "AAAA"}}};
    auto reader = crypto::Encryption::create(kSecret, formats::recordPayloadValidator());
    const auto list = decodeMachineList(machines, reader);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().id, "m1");
    EXPECT_EQ(list->front().daemonStateVersion, 0);  // not a whole number: no version
    EXPECT_TRUE(list->front().daemonState);
    EXPECT_EQ(list->front().metadata, json::value(metadata));
    // A bare object, not an array of machines, gives no list.
    EXPECT_FALSE(decodeMachineList(json::object{}, reader));
}

}  // namespace
}  // namespace quorvel::sync
