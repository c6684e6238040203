/*
 * Tests the account encryption layer. An Encryption root is built from a 32-byte account secret
 * and derives an anonymous id, a content key pair, and session and machine encryption objects that
 * all share one EncryptionCache. Sessions without a data key seal with the account secret;
 * sessions with one use AES-256 under that key. The root wraps data keys for its public content
 * key. Decrypted messages, metadata, agent state and daemon state go through the cache, which
 * holds results by id (and version) and evicts the least recently read entry. Malformed or foreign
 * input is expected to come back absent or empty rather than thrown; decoding the account secret
 * itself is the exception.
 */
#include "crypto/encryption.hpp"
#include "crypto/envelopes.hpp"
#include "crypto/key_tree.hpp"
#include "encoding/base64.hpp"
#include "encoding/hex.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "crypto_test_support.hpp"

using namespace quorvel::crypto;
using quorvel::crypto::testing::keyOf;
using quorvel::encoding::Bytes;
using quorvel::encoding::decodeBase64;
using quorvel::encoding::encodeBase64;
using quorvel::encoding::EncodingError;
namespace json = boost::json;

namespace {

const Key kSecret = keyOf(0);  // bytes 0..31
// A second fixed key, used as the data key for keyed sessions and machines.
const Key kDataKey = keyOf(100);

// Builds a record as a peer sends it. Content is {"t":"encrypted","c":<sealed text>}, localId is
// "local-" plus seq, and createdAt is 1000 + seq, so seq 1 yields "local-1" and 1001.
ServerMessage encryptedMessage(const SessionEncryption& s, std::string id, std::int64_t seq, const json::value& body) {
    return ServerMessage{std::move(id), seq, "local-" + std::to_string(seq),
                         json::object{{"t", "encrypted"}, {"c", s.encryptRaw(body)}}, 1000 + seq};
}

// One root with two sessions: "legacy" without a data key and "keyed" with kDataKey. The accessors
// dereference the lookup, so they rely on the constructor having run initializeSessions.
struct Account {
    Encryption root = Encryption::create(kSecret);
    Account() { root.initializeSessions({{"legacy", std::nullopt}, {"keyed", kDataKey}}); }
    SessionEncryption& legacy() { return *root.getSessionEncryption("legacy"); }
    SessionEncryption& keyed() { return *root.getSessionEncryption("keyed"); }
};

}  // namespace

TEST(Encryption, CreateDerivesTheAccountKeys) {
    const Encryption root = Encryption::create(kSecret);
    // Pinned with an independent HMAC-SHA512 and X25519 implementation.
    EXPECT_EQ(root.anonID(), "d1b99a445cd0494e");
    EXPECT_EQ(quorvel::encoding::encodeHex(root.contentDataKey()),
              "05CFE138628F219367FBA96CA3CE1C4FF99ACFE84A304A2B7F8A8FFE1C558A49");
    // The content key pair's public half is what contentDataKey returns, which is what lets a peer
    // wrap keys for this account.
    EXPECT_EQ(root.contentKeyPair().publicKey, root.contentDataKey());
    EXPECT_TRUE(root.getLegacySecret() == kSecret);
    // The anonymous id depends only on the secret: the same secret repeats it, and another secret
    // changes it.
    EXPECT_EQ(Encryption::create(kSecret).anonID(), root.anonID());
    EXPECT_NE(Encryption::create(keyOf(1)).anonID(), root.anonID());
}

// A 16-byte secret decodes as Base64 and then fails the length check with invalid_argument and an
// exact message. "A" fails earlier, in Base64 decoding, with EncodingError.
TEST(Encryption, AccountSecretMustBe32Bytes) {
    EXPECT_TRUE(decodeAccountSecret(encodeBase64(kSecret.bytes(), quorvel::encoding::Base64Variant::Base64Url)) == kSecret);
    try {
        decodeAccountSecret(encodeBase64(Bytes(16, 1), quorvel::encoding::Base64Variant::Base64Url));
        ADD_FAILURE() << "a 16-byte secret was accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid secret key length: 16, expected 32");
    }
    EXPECT_THROW(decodeAccountSecret("A"), EncodingError);
}

TEST(Encryption, RawValuesUseTheAccountSecret) {
    const Encryption root = Encryption::create(kSecret);
    const json::value settings = json::parse(R"({"viewInline":true,"schemaVersion":2})");
    // encryptRaw returns Base64 text that a SecretBoxEncryption over the same secret can open.
    // decryptRaw answers empty, without throwing, for another secret and for non-Base64 text.
    const std::string sealed = root.encryptRaw(settings);
    EXPECT_EQ(root.decryptRaw(sealed), settings);
    EXPECT_EQ(SecretBoxEncryption(kSecret).decryptValue(decodeBase64(sealed)), settings);
    EXPECT_FALSE(Encryption::create(keyOf(1)).decryptRaw(sealed));
    EXPECT_FALSE(root.decryptRaw("%%%"));
    EXPECT_EQ(Encryption::generateId().size(), 36u);
}

TEST(Encryption, WrapsDataKeysForTheContentKey) {
    const Encryption root = Encryption::create(kSecret);
    const Bytes wrapped = root.encryptEncryptionKey(kDataKey);
    // The wrapped key is 105 bytes, a 0x00 version byte followed by the box, and 105 bytes encode
    // to 35 × 4 = 140 Base64 characters.
    EXPECT_EQ(wrapped.size(), 105u);
    EXPECT_EQ(wrapped[0], 0x00);
    const std::string text = encodeBase64(wrapped);
    EXPECT_EQ(text.size(), 140u);

    const auto opened = root.decryptEncryptionKey(text);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(*opened == kDataKey);
    // A peer wraps with nothing but the public content key.
    Bytes peer{0x00};
    const Bytes box = encryptBox(kDataKey.bytes(), root.contentDataKey());
    peer.insert(peer.end(), box.begin(), box.end());
    EXPECT_TRUE(root.decryptEncryptionKey(encodeBase64(peer)) == kDataKey);

    // Each of these must come back empty: a changed version byte, another account's root, the box
    // cut to 104 bytes, and empty text.
    Bytes wrongVersion = wrapped;
    wrongVersion[0] = 0x01;
    EXPECT_FALSE(root.decryptEncryptionKey(encodeBase64(wrongVersion)));
    EXPECT_FALSE(Encryption::create(keyOf(1)).decryptEncryptionKey(text));
    EXPECT_FALSE(root.decryptEncryptionKey(encodeBase64(std::span(wrapped).first(104))));
    EXPECT_FALSE(root.decryptEncryptionKey(""));
    // Not a 32-byte key inside: unusable, so absent.
    Bytes shortKey{0x00};
    const Bytes shortBox = encryptBox(Bytes(16, 7), root.contentDataKey());
    shortKey.insert(shortKey.end(), shortBox.begin(), shortBox.end());
    EXPECT_FALSE(root.decryptEncryptionKey(encodeBase64(shortKey)));
    EXPECT_FALSE(root.decryptEncryptionKey("AAA*"));  // not base64: unreadable like any other
}

TEST(Encryption, SessionVariantsFollowTheDataKey) {
    Account a;
    const json::value value = json::parse(R"({"k":"v"})");
    const Bytes legacyEnvelope = decodeBase64(a.legacy().encryptRaw(value));
    const Bytes keyedEnvelope = decodeBase64(a.keyed().encryptAgentState(value));
    // {"k":"v"} is 9 bytes of compact JSON. The legacy envelope adds 40 bytes to it, while the
    // keyed envelope adds 29 and begins with 0x00.
    EXPECT_EQ(legacyEnvelope.size(), 40u + 9u);
    EXPECT_EQ(keyedEnvelope.size(), 29u + 9u);
    EXPECT_EQ(keyedEnvelope[0], 0x00);
    EXPECT_EQ(a.root.decryptRaw(encodeBase64(legacyEnvelope)), value);  // legacy = account secret
    EXPECT_EQ(AES256Encryption(kDataKey).decryptValue(keyedEnvelope), value);
    // The legacy session has no encryptor of its own; it uses the root's legacy encryption object.
    EXPECT_EQ(&a.legacy().encryptor(), a.root.legacyEncryption().get());
    // Whatever a session seals with encryptRawRecord or encryptMetadata, its own decryptRaw
    // reopens, and non-Base64 text reads as empty.
    for (auto* s : {&a.legacy(), &a.keyed()}) {
        EXPECT_EQ(s->decryptRaw(s->encryptRawRecord(value)), value);
        EXPECT_EQ(s->decryptRaw(s->encryptMetadata(value)), value);
        EXPECT_FALSE(s->decryptRaw("!!"));
    }
    // Text sealed under the data key is unreadable by the secret-based legacy session.
    EXPECT_FALSE(a.legacy().decryptRaw(a.keyed().encryptRaw(value)));
}

TEST(Encryption, ObjectsAreMadeOnceAndRemovedWithTheirCache) {
    Account a;
    const auto before = a.root.getSessionEncryption("keyed");
    // initializeSessions only adds ids not yet present, so "keyed" keeps its object even when
    // given another key, and an unknown id yields an empty pointer.
    a.root.initializeSessions({{"keyed", keyOf(50)}, {"new", std::nullopt}});
    EXPECT_EQ(a.root.getSessionEncryption("keyed"), before);  // never replaced
    EXPECT_TRUE(a.root.getSessionEncryption("new"));
    EXPECT_FALSE(a.root.getSessionEncryption("missing"));

    a.root.initializeSessions({{"keyed1", std::nullopt}});
    auto& keyed1 = *a.root.getSessionEncryption("keyed1");
    const json::value meta = json::parse(R"({"path":"/p","host":"h"})");
    a.keyed().decryptMetadata(1, a.keyed().encryptMetadata(meta));
    a.keyed().decryptAgentState(1, a.keyed().encryptAgentState(json::object{}));
    keyed1.decryptMetadata(1, keyed1.encryptMetadata(meta));
    // Three entries: keyed's metadata and agent state at version 1, and keyed1's metadata at
    // version 1.
    EXPECT_EQ(a.root.cache()->getStats().total, 3u);

    // Removing a session drops its object and its cache entries by exact id, so keyed1, whose id
    // only starts with "keyed", keeps its metadata.
    a.root.removeSessionEncryption("keyed");
    EXPECT_FALSE(a.root.getSessionEncryption("keyed"));
    const auto stats = a.root.cache()->getStats();
    EXPECT_EQ(stats.metadata, 1u);  // "keyed1:1" is another session's
    EXPECT_EQ(stats.agentStates, 0u);

    // Machines are initialized separately from sessions and looked up by their own ids.
    a.root.initializeMachines({{"m1", kDataKey}});
    ASSERT_TRUE(a.root.getMachineEncryption("m1"));
    EXPECT_FALSE(a.root.getMachineEncryption("m2"));
}

TEST(SessionEncryption, DecryptsMessageBatchesInOrder) {
    Account a;
    auto& s = a.keyed();
    std::vector<std::optional<ServerMessage>> batch;
    // The batch mixes an encrypted record, an empty slot, a plain record, a record sealed under
    // the legacy secret, an encrypted record with no "c", and a 1 KB payload.
    batch.push_back(encryptedMessage(s, "m1", 1, json::parse(R"({"role":"user","text":"one"})")));
    batch.push_back(std::nullopt);
    batch.push_back(ServerMessage{"m3", 3, std::nullopt, json::object{{"t", "plain"}}, 1003});
    ServerMessage foreign = encryptedMessage(a.legacy(), "m4", 4, json::value("other key"));
    batch.push_back(foreign);
    batch.push_back(ServerMessage{"m5", 5, std::nullopt, json::object{{"t", "encrypted"}}, 1005});
    batch.push_back(encryptedMessage(s, "m6", 6, json::value(std::string(1024, 'x'))));

    // Output keeps batch order and length. An empty slot stays empty, and every present record
    // yields a record whose content is empty when it is plain or cannot be decrypted.
    const auto out = s.decryptMessages(batch);
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(*out[0]->content, json::parse(R"({"role":"user","text":"one"})"));
    EXPECT_EQ(out[0]->localId, "local-1");
    EXPECT_EQ(out[0]->createdAt, 1001);
    EXPECT_FALSE(out[1]);
    EXPECT_EQ(out[2]->id, "m3");
    EXPECT_FALSE(out[2]->content);
    EXPECT_FALSE(out[2]->localId);
    EXPECT_FALSE(out[3]->content);  // wrong key: present record, no content
    EXPECT_FALSE(out[4]->content);
    EXPECT_EQ(*out[5]->content, json::value(std::string(1024, 'x')));
    // Five present records make five cache entries, so the failed ones are cached too.
    EXPECT_EQ(a.root.cache()->getStats().messages, 5u);

    // Cached by id, failures included: a second pass does no cryptography.
    batch[0]->content = json::object{{"t", "encrypted"}, {"c", "AAAA"}};
    // Corrupting m1's ciphertext changes nothing, because the result for id "m1" is already
    // cached.
    const auto again = s.decryptMessages(batch);
    EXPECT_EQ(again, out);

    // An empty batch gives an empty result and an absent message gives absent. The single-message
    // call agrees with the batch result for m6.
    EXPECT_TRUE(s.decryptMessages(std::span<const ServerMessage>{}).empty());
    EXPECT_FALSE(s.decryptMessage(std::nullopt));
    EXPECT_EQ(*s.decryptMessage(batch[5])->content, *out[5]->content);
}

TEST(SessionEncryption, MalformedBase64ReadsAsUnreadable) {
    Account a;
    const std::string sealed = a.keyed().encryptRawRecord(json::object{{"role", "user"}});
    const std::vector<ServerMessage> batch{
        ServerMessage{"x", 1, std::nullopt, json::object{{"t", "encrypted"}, {"c", "A"}}, 0},
        ServerMessage{"y", 2, std::nullopt, json::object{{"t", "encrypted"}, {"c", sealed}}, 0}};
    // One malformed record does not take the others down with it.
    const auto out = a.keyed().decryptMessages(batch);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].id, "x");
    EXPECT_FALSE(out[0].content);
    ASSERT_TRUE(out[1].content);
    EXPECT_EQ(out[1].content->at("role"), "user");
    // A one-character "c" is not valid Base64 yet still yields a record without content instead of
    // an exception. For "*", metadata reads as absent and agent state as an empty object.
    EXPECT_FALSE(a.keyed().decryptMessage(batch[0])->content);
    EXPECT_FALSE(a.keyed().decryptMetadata(1, "*"));
    EXPECT_EQ(a.keyed().decryptAgentState(1, "*"), json::object());
}

TEST(SessionEncryption, MetadataIsValidatedAndCachedByVersion) {
    std::vector<PayloadKind> calls;
    // The validator records each call and keeps only "path", rejecting anything without it.
    Encryption root = Encryption::create(kSecret, [&](PayloadKind kind, json::value v) -> std::optional<json::value> {
        calls.push_back(kind);
        if (!v.is_object() || !v.as_object().contains("path")) return std::nullopt;
        json::object kept{{"path", v.at("path")}};  // unknown fields dropped
        return json::value(std::move(kept));
    });
    root.initializeSessions({{"s", kDataKey}});
    auto& s = *root.getSessionEncryption("s");

    const std::string good = s.encryptMetadata(json::parse(R"({"path":"/p","extra":1})"));
    // Version 1 passes validation with "extra" dropped, and the result is cached.
    EXPECT_EQ(s.decryptMetadata(1, good), json::parse(R"({"path":"/p"})"));
    // A hit answers without touching the text.
    EXPECT_EQ(s.decryptMetadata(1, "*"), json::parse(R"({"path":"/p"})"));
    // Version 2 has no "path", so the validator rejects it and nothing is stored.
    EXPECT_FALSE(s.decryptMetadata(2, s.encryptMetadata(json::parse(R"({"host":"h"})"))));
    const std::string foreign = encodeBase64(AES256Encryption(keyOf(1)).encryptValue(json::parse(R"({"path":"/x"})")));
    // Sealed under another key, version 3 fails decryption before the validator runs. That is why
    // calls holds two entries and only one metadata entry is cached.
    EXPECT_FALSE(s.decryptMetadata(3, foreign));
    EXPECT_EQ(root.cache()->getStats().metadata, 1u);
    EXPECT_EQ(calls, (std::vector<PayloadKind>{PayloadKind::SessionMetadata, PayloadKind::SessionMetadata}));
}

TEST(SessionEncryption, AgentStateFallsBackToEmpty) {
    Account a;
    auto& s = a.keyed();
    const json::value empty = json::object{};
    // Absent text, empty text and text sealed with the legacy secret all give {} rather than
    // absent.
    EXPECT_EQ(s.decryptAgentState(1, std::nullopt), empty);
    EXPECT_EQ(s.decryptAgentState(1, ""), empty);
    EXPECT_EQ(s.decryptAgentState(1, a.legacy().encryptAgentState(json::object{{"a", 1}})), empty);  // wrong key
    // The default validator wants an object: a list is rejected and nothing is cached.
    EXPECT_EQ(s.decryptAgentState(2, s.encryptAgentState(json::array{1, 2})), empty);
    // Agent-state failures are not cached, so versions 1 and 2 left no entries.
    EXPECT_EQ(a.root.cache()->getStats().agentStates, 0u);

    const json::value state = json::parse(R"({"controlledByUser":false,"requests":{}})");
    // Version 3 decrypts and is cached, so the "*" read that follows is answered without
    // decrypting.
    EXPECT_EQ(s.decryptAgentState(3, s.encryptAgentState(state)), state);
    EXPECT_EQ(s.decryptAgentState(3, "*"), state);
}

TEST(MachineEncryption, MetadataAndDaemonStateFailuresAreQuiet) {
    Encryption root = Encryption::create(kSecret);
    root.initializeMachines({{"m", kDataKey}});
    auto& m = *root.getMachineEncryption("m");
    const json::value meta = json::parse(R"({"host":"box","platform":"linux"})");
    // Version 1 round-trips, and the next "*" read is answered from the cache.
    EXPECT_EQ(m.decryptMetadata(1, m.encryptMetadata(meta)), meta);
    EXPECT_EQ(m.decryptMetadata(1, "*"), meta);
    EXPECT_FALSE(m.decryptMetadata(2, "*"));  // malformed base64: absent, not thrown
    // A string is not an object, so machine metadata rejects it; only version 1 is cached.
    EXPECT_FALSE(m.decryptMetadata(3, m.encryptMetadata(json::value("not an object"))));
    EXPECT_EQ(root.cache()->getStats().machineMetadata, 1u);

    // Daemon state is not validated, and an undecryptable version is remembered as absent.
    EXPECT_EQ(m.decryptDaemonState(1, m.encryptDaemonState(json::value(7))), json::value(7));
    EXPECT_FALSE(m.decryptDaemonState(2, std::nullopt));
    // Forty bytes that are not a valid envelope fail at version 3. That absent result is cached,
    // so a proper encryption at the same version still returns absent.
    EXPECT_FALSE(m.decryptDaemonState(3, encodeBase64(Bytes(40, 1))));
    EXPECT_FALSE(m.decryptDaemonState(3, m.encryptDaemonState(json::object{{"pid", 1}})));
    EXPECT_FALSE(m.decryptDaemonState(4, "*"));
    // Three daemon-state versions are stored, among them the value at version 1 and the absent
    // result at version 3.
    EXPECT_EQ(root.cache()->getStats().daemonStates, 3u);
    EXPECT_FALSE(m.decryptRaw("*"));
}

TEST(EncryptionCache, EvictsTheLeastRecentlyReadEntry) {
    struct Map {
        const char* name;
        std::size_t capacity;
        std::function<void(EncryptionCache&, int)> put;
        std::function<bool(EncryptionCache&, int)> has;
    };
    const Map maps[] = {
        {"metadata", EncryptionCache::maxMetadata,
         [](EncryptionCache& c, int i) { c.setSessionMetadata("s" + std::to_string(i), 1, json::value(i)); },
         [](EncryptionCache& c, int i) { return c.getSessionMetadata("s" + std::to_string(i), 1).has_value(); }},
        {"messages", EncryptionCache::maxMessages,
         [](EncryptionCache& c, int i) { c.setMessage(DecryptedMessage{"m" + std::to_string(i), i, {}, {}, 0}); },
         [](EncryptionCache& c, int i) { return c.getMessage("m" + std::to_string(i)).has_value(); }},
        {"daemon states", EncryptionCache::maxDaemonStates,
         [](EncryptionCache& c, int i) { c.setDaemonState("d", i, std::nullopt); },
         [](EncryptionCache& c, int i) { return c.getDaemonState("d", i).has_value(); }},
    };
    // Each map is filled to capacity, and reading entry 0 makes it the most recent. One more
    // insertion then evicts entry 1, the least recently read.
    for (const auto& map : maps) {
        SCOPED_TRACE(map.name);
        EncryptionCache cache;
        const int cap = static_cast<int>(map.capacity);
        for (int i = 0; i < cap; ++i) map.put(cache, i);
        EXPECT_TRUE(map.has(cache, 0));  // the oldest insertion is now the most recently read
        map.put(cache, cap);
        // The total equals the capacity because only the map under test holds entries.
        EXPECT_EQ(cache.getStats().total, map.capacity);
        EXPECT_TRUE(map.has(cache, 0));
        EXPECT_FALSE(map.has(cache, 1));
        EXPECT_TRUE(map.has(cache, cap));
    }
}

TEST(EncryptionCache, ClearsBySessionMachineOrAll) {
    EncryptionCache cache;
    cache.setAgentState("s1", 1, json::value(1));
    cache.setSessionMetadata("s1", 2, json::value(2));
    cache.setSessionMetadata("s10", 1, json::value(3));
    cache.setMessage(DecryptedMessage{"msg", 1, {}, {}, 0});
    cache.setMachineMetadata("m1", 1, json::value(4));
    cache.setDaemonState("m1", 1, std::nullopt);
    cache.setDaemonState("m2", 1, json::value(5));
    // Seven entries spread over agent state, session metadata, messages, machine metadata and
    // daemon states.
    EXPECT_EQ(cache.getStats().total, 7u);

    // Clearing "s1" removes its agent state and metadata, but "s10" survives because matching is
    // by exact id, and the message stays as well.
    cache.clearSessionCache("s1");
    EXPECT_FALSE(cache.getAgentState("s1", 1));
    EXPECT_FALSE(cache.getSessionMetadata("s1", 2));
    EXPECT_TRUE(cache.getSessionMetadata("s10", 1));
    EXPECT_TRUE(cache.getMessage("msg"));

    // m1's metadata and daemon state go and m2's daemon state stays. The remaining three are s10's
    // metadata, the message and m2's daemon state.
    cache.clearMachineCache("m1");
    const auto stats = cache.getStats();
    EXPECT_EQ(stats.machineMetadata, 0u);
    EXPECT_EQ(stats.daemonStates, 1u);
    EXPECT_EQ(stats.total, 3u);

    // clearAll empties every map at once.
    cache.clearAll();
    EXPECT_EQ(cache.getStats().total, 0u);
}
