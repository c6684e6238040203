// The core against the Node testbed's known-answer vectors. The testbed's
// crypto was written independently from the same wire formats, so agreement
// here is what lets the core open what the machines and the relay write, and
// lets them open what the core writes.
//
// Vectors are checked in both directions: whatever the testbed sealed must
// open in the core, and whatever the core seals from the same inputs must be
// the testbed's bytes exactly. Sealing is made repeatable by handing
// libsodium a scripted random source that serves the vector's nonce, IV or
// one-time key.

#include "auth/backup_key.hpp"
#include "auth/token.hpp"
#include "crypto/encryption.hpp"
#include "crypto/envelopes.hpp"
#include "crypto/key_tree.hpp"
#include "crypto/keypairs.hpp"
#include "crypto/primitives.hpp"
#include "encoding/base64.hpp"
#include "encoding/hex.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace quorvel::crypto;
using quorvel::encoding::Base64Variant;
using quorvel::encoding::Bytes;
using quorvel::encoding::decodeBase64;
using quorvel::encoding::decodeHex;
using quorvel::encoding::encodeBase64;
using quorvel::encoding::encodeHex;
namespace json = boost::json;

namespace {

// The vector file is read and parsed once, on first use. QUORVEL_REPO_ROOT must be defined at
// build time. If the read or the parse throws, the static is not initialised, and the next call
// tries again, so each test that needs the vectors reports the error.
const json::object& vectors() {
    static const json::value doc = [] {
        const std::string path = std::string(QUORVEL_REPO_ROOT) + "/testbed/vectors/crypto.json";
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read " + path);
        std::ostringstream text;
        text << in.rdbuf();
        return json::parse(text.str());
    }();
    // as_object throws if the top level of the file is not a JSON object.
    return doc.as_object();
}

// Throws when the named section is absent, which fails the test that asked for it.
const json::object& section(std::string_view name) { return vectors().at(name).as_object(); }

std::string str(const json::object& o, std::string_view field) { return std::string(o.at(field).as_string()); }

// Field values are hex text, decoded into raw bytes.
Bytes bytesOf(const json::object& o, std::string_view field) { return decodeHex(o.at(field).as_string()); }

// Key::fromBytes gives nothing for any length other than 32. This turns that into an exception
// naming the field.
Key keyOf(const json::object& o, std::string_view field) {
    const auto key = Key::fromBytes(bytesOf(o, field));
    if (!key) throw std::runtime_error(std::string(field) + " is not 32 bytes");
    return *key;
}

// The vectors write hex in lower case, the core in upper case.
std::string lowerHex(std::span<const std::uint8_t> bytes) {
    std::string out = encodeHex(bytes);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Secure bytes are copied into plain Bytes so EXPECT_EQ can compare them with decoded vector
// fields.
Bytes asBytes(const SecureBytes& b) { return Bytes(b.begin(), b.end()); }

// Joins the spans in the order given, for example one 0x00 byte followed by a public key.
Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
    Bytes out;
    for (const auto part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// While alive, libsodium's random source serves exactly the queued chunks, in
// order and of the queued sizes; any other request fails the test. The
// process's own source is put back afterwards.
class ScriptedRandom {
public:
    // The previous implementation is recorded before the scripted one is installed, so the
    // destructor can restore it. The queue is a single static, so only one instance should be
    // alive at a time.
    explicit ScriptedRandom(std::initializer_list<Bytes> chunks) : previous_(currentImplementation()) {
        ensureSodium();
        queue().assign(chunks.begin(), chunks.end());
        randombytes_set_implementation(&kScripted);
    }
    ~ScriptedRandom() {
        randombytes_set_implementation(previous_);
        // When the scope ends, any chunk left unused fails the test. This catches sealing code
        // that asks for less randomness than the vector assumes.
        EXPECT_TRUE(queue().empty()) << queue().size() << " scripted random chunks were not used";
        queue().clear();
    }
    ScriptedRandom(const ScriptedRandom&) = delete;
    ScriptedRandom& operator=(const ScriptedRandom&) = delete;

private:
    static std::deque<Bytes>& queue() {
        static std::deque<Bytes> chunks;
        return chunks;
    }

    // The choice is made from the reported name alone. "sysrandom" maps back to libsodium's
    // sysrandom implementation, and any other name restores the internal one.
    static randombytes_implementation* currentImplementation() {
        ensureSodium();
        const std::string name = randombytes_implementation_name();
        return name == "sysrandom" ? &randombytes_sysrandom_implementation : &randombytes_internal_implementation;
    }

    // The front chunk must have exactly the requested size. On a mismatch the test fails, the
    // output is zero-filled rather than left undefined, and the chunk stays queued. Sizes are
    // checked but contents are not, so two queued chunks of equal size must be queued in the same
    // order the code asks for them.
    static void buf(void* const out, const size_t size) {
        if (queue().empty() || queue().front().size() != size) {
            ADD_FAILURE() << "unexpected random request of " << size << " bytes";
            std::memset(out, 0, size);
            return;
        }
        std::memcpy(out, queue().front().data(), size);
        queue().pop_front();
    }
    // The vectors only script whole buffers. Any request for a random word, including a uniform
    // draw, is unexpected and fails the test.
    static uint32_t word() {
        ADD_FAILURE() << "unexpected random word request";
        return 0;
    }
    static uint32_t uniform(const uint32_t) { return word(); }
    static const char* name() { return "scripted"; }

    // Fields in libsodium's order: name, random, stir, uniform, buf, close. Stir and close are
    // left null, and libsodium skips null hooks.
    static inline randombytes_implementation kScripted{&name, &word, nullptr, &uniform, &buf, nullptr};
    randombytes_implementation* previous_;
};

// A box's one-time key pair comes from libsodium's unseeded key generation,
// which takes the private key straight from the random source.
Bytes oneTimePrivateKey(const json::object& vector) {
    // The vector gives a seed, but unseeded generation takes the private key straight from the
    // random source. Serving the private key derived from that seed reproduces the same one-time
    // pair.
    const auto k = boxKeyPairFromSeed(keyOf(vector, "ephemeralSeedHex")).privateKey;
    return Bytes(k.data(), k.data() + k.size());
}

// Copies n bytes starting at offset, for example bytes 1 to 12 of an envelope for the 12-byte IV
// read below.
Bytes prefix(const Bytes& envelope, std::size_t offset, std::size_t n) {
    return Bytes(envelope.begin() + static_cast<std::ptrdiff_t>(offset),
                 envelope.begin() + static_cast<std::ptrdiff_t>(offset + n));
}

// A null localId leaves the field empty, which the records test later relies on.
ServerMessage serverMessage(const json::object& m) {
    ServerMessage out;
    out.id = str(m, "id");
    out.seq = m.at("seq").to_number<std::int64_t>();
    if (m.at("localId").is_string()) out.localId = str(m, "localId");
    out.content = m.at("content");
    out.createdAt = m.at("createdAt").to_number<std::int64_t>();
    return out;
}

}  // namespace

// A section the testbed adds must be checked here too, or it is silently unused.
TEST(TestbedVectors, EverySectionIsChecked) {
    // Every top-level key of the vector file must be listed here, and so must each entry under
    // "records".
    const std::set<std::string> known{"about", "encoding", "keyTree", "account", "login", "secretBox", "aesGcm",
                                      "box", "terminalResponseV2", "wrappedDataKey", "records", "token"};
    for (const auto& entry : vectors()) EXPECT_TRUE(known.count(std::string(entry.key()))) << entry.key();
    const std::set<std::string> records{"dataKeySession", "legacySession", "settings"};
    for (const auto& entry : section("records")) EXPECT_TRUE(records.count(std::string(entry.key()))) << entry.key();
}

// Each row is checked in every direction: hex to standard base64 and to base64url, both decoded
// back, and the bytes re-encoded to lower-case hex.
TEST(TestbedVectors, Base64BothVariantsBothWays) {
    const auto& table = section("encoding").at("base64").as_array();
    ASSERT_FALSE(table.empty());
    for (const auto& row : table) {
        const auto& v = row.as_object();
        const Bytes bytes = bytesOf(v, "hex");
        SCOPED_TRACE(str(v, "hex"));
        EXPECT_EQ(encodeBase64(bytes), str(v, "base64"));
        EXPECT_EQ(encodeBase64(bytes, Base64Variant::Base64Url), str(v, "base64url"));
        EXPECT_EQ(decodeBase64(str(v, "base64")), bytes);
        EXPECT_EQ(decodeBase64(str(v, "base64url"), Base64Variant::Base64Url), bytes);
        EXPECT_EQ(lowerHex(bytes), str(v, "hex"));
    }
}

// The client reads only the subject of a token; its payload is base64url
// that here carries both "-" and "_".
TEST(TestbedVectors, TokenPayloadDecodesAsBase64Url) {
    const auto& v = section("token");
    const std::string token = str(v, "token");
    const auto first = token.find('.');
    // The payload is the text between the first and second dots. Without a second dot the test
    // stops here.
    const auto second = token.find('.', first + 1);
    ASSERT_NE(second, std::string::npos);
    const std::string payload = token.substr(first + 1, second - first - 1);
    // The payload must contain "-" or "_", so a standard-alphabet decoder could not pass by
    // accident.
    ASSERT_NE(payload.find_first_of("-_"), std::string::npos);
    const Bytes text = decodeBase64(payload, Base64Variant::Base64Url);
    EXPECT_EQ(json::parse(std::string(text.begin(), text.end())), v.at("claims"));
    // parseToken must return the claims' "sub" value.
    EXPECT_EQ(quorvel::auth::parseToken(token), str(v.at("claims").as_object(), "sub"));
}

// The backup form is what a user types on another client of the account.
TEST(TestbedVectors, AccountBackupForm) {
    const auto& v = section("account");
    // Formatting and parsing are both checked against the same pair, so the backup form must
    // round-trip exactly.
    EXPECT_EQ(quorvel::auth::formatSecretKeyForBackup(str(v, "secretBase64url")), str(v, "backup"));
    EXPECT_EQ(quorvel::auth::parseBackupSecretKey(str(v, "backup")), str(v, "secretBase64url"));
}

TEST(TestbedVectors, KeyTree) {
    const auto& table = vectors().at("keyTree").as_array();
    ASSERT_FALSE(table.empty());
    for (const auto& row : table) {
        const auto& v = row.as_object();
        const std::string seedText = str(v, "seedUtf8");
        const std::span<const std::uint8_t> seed(reinterpret_cast<const std::uint8_t*>(seedText.data()), seedText.size());
        const std::string usage = str(v, "usage");
        SCOPED_TRACE(seedText + " / " + usage);

        // The root comes from the seed and usage. Each child is derived only from the previous
        // node's chain code and the next path element, never from its key.
        KeyTreeNode node = deriveSecretKeyTreeRoot(seed, usage);
        EXPECT_EQ(lowerHex(node.key.bytes()), str(v, "rootKeyHex"));
        EXPECT_EQ(lowerHex(node.chainCode.bytes()), str(v, "rootChainCodeHex"));
        std::vector<std::string> path;
        for (const auto& p : v.at("path").as_array()) path.emplace_back(p.as_string());
        const auto& children = v.at("children").as_array();
        ASSERT_EQ(children.size(), path.size());
        for (std::size_t i = 0; i < path.size(); ++i) {
            const auto& child = children[i].as_object();
            EXPECT_EQ(str(child, "index"), path[i]);
            node = deriveSecretKeyTreeChild(node.chainCode, path[i]);
            EXPECT_EQ(lowerHex(node.key.bytes()), str(child, "keyHex")) << path[i];
            EXPECT_EQ(lowerHex(node.chainCode.bytes()), str(child, "chainCodeHex")) << path[i];
        }
        const std::vector<std::string_view> views(path.begin(), path.end());
        // deriveKey with the whole path must land on the same key as walking the tree one step at
        // a time.
        EXPECT_EQ(lowerHex(deriveKey(seed, usage, views).bytes()), str(v, "keyHex"));
    }
}

// One secret is checked two ways. Its base64url text is compared with the vector, and
// decodeAccountSecret must give the secret back.
TEST(TestbedVectors, AccountKeys) {
    const auto& v = section("account");
    const Key secret = keyOf(v, "secretHex");
    EXPECT_EQ(encodeBase64(secret.bytes(), Base64Variant::Base64Url), str(v, "secretBase64url"));
    EXPECT_TRUE(decodeAccountSecret(str(v, "secretBase64url")) == secret);

    const Encryption root = Encryption::create(secret);
    EXPECT_EQ(lowerHex(deriveKey(secret.bytes(), "Zelto EnCoder", {"content"}).bytes()), str(v, "contentSeedHex"));
    // The content data key and the content key pair's public key are compared with the same hex
    // field, so the two must be equal.
    EXPECT_EQ(lowerHex(root.contentDataKey()), str(v, "contentPublicKeyHex"));
    EXPECT_EQ(lowerHex(root.contentKeyPair().publicKey), str(v, "contentPublicKeyHex"));
    EXPECT_EQ(lowerHex(root.contentKeyPair().privateKey.bytes()), str(v, "contentSecretKeyHex"));
    EXPECT_EQ(root.anonID(), str(v, "anonId"));
    // This is the signing pair seeded from the account secret, the same pair relayToken builds to
    // sign in.
    EXPECT_EQ(lowerHex(signKeyPairFromSeed(secret).publicKey), str(v, "loginPublicKeyHex"));
}

// Ed25519 signatures are deterministic, so the core must produce the
// testbed's signature, and the request body's base64 fields, exactly.
TEST(TestbedVectors, LoginChallenge) {
    const auto& v = section("login");
    const SignKeyPair pair = signKeyPairFromSeed(keyOf(v, "secretHex"));
    const Bytes challenge = bytesOf(v, "challengeHex");
    // The challenge is signed with the pair seeded from the vector's secret. The hex and base64
    // checks below compare this signature with the testbed's.
    const Signature signature = signDetached(challenge, pair.privateKey);
    EXPECT_EQ(lowerHex(signature), str(v, "signatureHex"));
    EXPECT_EQ(lowerHex(pair.publicKey), str(v, "publicKeyHex"));

    Signature theirs{};
    const Bytes theirBytes = bytesOf(v, "signatureHex");
    // The size check comes before the copy, so the copy can never write past the fixed-size
    // signature.
    ASSERT_EQ(theirBytes.size(), theirs.size());
    std::copy(theirBytes.begin(), theirBytes.end(), theirs.begin());
    EXPECT_TRUE(verifyDetached(theirs, challenge, pair.publicKey));

    const auto& request = v.at("request").as_object();
    // The request body uses the padded standard alphabet for all three fields.
    EXPECT_EQ(encodeBase64(challenge), str(request, "challenge"));
    EXPECT_EQ(encodeBase64(signature), str(request, "signature"));
    EXPECT_EQ(encodeBase64(pair.publicKey), str(request, "publicKey"));
}

// Symmetric envelopes are opened with the vector's key and decode to JSON values. Box envelopes
// are opened with the private key seeded from the recipient seed and compared as raw bytes.
TEST(TestbedVectors, TheirEnvelopesOpenInTheCore) {
    {
        const auto& v = section("secretBox");
        EXPECT_EQ(SecretBoxEncryption(keyOf(v, "keyHex")).decryptValue(decodeBase64(str(v, "envelopeBase64"))),
                  v.at("value"));
    }
    {
        const auto& v = section("aesGcm");
        EXPECT_EQ(AES256Encryption(keyOf(v, "keyHex")).decryptValue(decodeBase64(str(v, "envelopeBase64"))),
                  v.at("value"));
    }
    // The account is built before the loop because the version-2 check after it needs the
    // account's content data key.
    const Encryption account = Encryption::create(keyOf(section("account"), "secretHex"));
    for (const char* name : {"box", "terminalResponseV2"}) {
        SCOPED_TRACE(name);
        const auto& v = section(name);
        const BoxKeyPair recipient = boxKeyPairFromSeed(keyOf(v, "recipientSeedHex"));
        // The recipient public key is checked only when the vector supplies one.
        if (v.contains("recipientPublicKeyHex")) {
            EXPECT_EQ(lowerHex(recipient.publicKey), str(v, "recipientPublicKeyHex"));
        }
        const auto opened = decryptBox(decodeBase64(str(v, "envelopeBase64")), recipient.privateKey);
        ASSERT_TRUE(opened);
        EXPECT_EQ(asBytes(*opened), bytesOf(v, "plaintextHex"));
    }
    // A version-2 terminal response is 0x00 followed by the content public key.
    const Bytes v2 = concat({Bytes{0x00}, account.contentDataKey()});
    EXPECT_EQ(lowerHex(v2), str(section("terminalResponseV2"), "plaintextHex"));
    {
        const auto& v = section("wrappedDataKey");
        const Encryption root = Encryption::create(keyOf(v, "accountSecretHex"));
        EXPECT_EQ(lowerHex(root.contentDataKey()), str(v, "contentPublicKeyHex"));
        const std::string wrapped = str(v, "wrappedBase64");
        // The decoded wrapped form must have exactly the size the core expects before it is
        // unwrapped.
        EXPECT_EQ(decodeBase64(wrapped).size(), kWrappedDataKeySize);
        const auto key = root.decryptEncryptionKey(wrapped);
        ASSERT_TRUE(key);
        EXPECT_EQ(lowerHex(key->bytes()), str(v, "dataKeyHex"));
    }
}

// Each sealing call runs inside its own scope. The scripted source serves the nonce, the IV, or
// the one-time key followed by the nonce, and the scope's end checks that all of them were used.
TEST(TestbedVectors, CoreSealsTheirEnvelopesByteForByte) {
    {
        const auto& v = section("secretBox");
        ScriptedRandom random{bytesOf(v, "nonceHex")};
        EXPECT_EQ(encodeBase64(SecretBoxEncryption(keyOf(v, "keyHex")).encryptValue(v.at("value"))),
                  str(v, "envelopeBase64"));
    }
    {
        const auto& v = section("aesGcm");
        ScriptedRandom random{bytesOf(v, "ivHex")};
        EXPECT_EQ(encodeBase64(AES256Encryption(keyOf(v, "keyHex")).encryptValue(v.at("value"))),
                  str(v, "envelopeBase64"));
    }
    for (const char* name : {"box", "terminalResponseV2"}) {
        SCOPED_TRACE(name);
        const auto& v = section(name);
        const PublicKey recipient = getPublicKeyForBox(keyOf(v, "recipientSeedHex"));
        // The one-time private key is queued ahead of the nonce because sealing generates the key
        // pair before drawing the nonce.
        ScriptedRandom random{oneTimePrivateKey(v), bytesOf(v, "nonceHex")};
        EXPECT_EQ(encodeBase64(encryptBox(bytesOf(v, "plaintextHex"), recipient)), str(v, "envelopeBase64"));
    }
    {
        const auto& v = section("wrappedDataKey");
        const Encryption root = Encryption::create(keyOf(v, "accountSecretHex"));
        ScriptedRandom random{oneTimePrivateKey(v), bytesOf(v, "nonceHex")};
        EXPECT_EQ(encodeBase64(root.encryptEncryptionKey(keyOf(v, "dataKeyHex"))), str(v, "wrappedBase64"));
    }
}

// Whole records as the relay hands them out, opened the way the sync engine
// opens them, then sealed again by the core with the same nonces: equal
// envelopes mean the core writes the same JSON text as the machines.
TEST(TestbedVectors, SessionRecordsAndSettings) {
    const auto& records = section("records");
    // root is not const because initializeSessions below registers per-session keys on it.
    Encryption root = Encryption::create(keyOf(section("account"), "secretHex"));

    const auto& dk = records.at("dataKeySession").as_object();
    const auto& dkItem = dk.at("item").as_object();
    // The data-key session's wrapped key is opened with the account's content key, and it must
    // match the vector's data key.
    const auto dataKey = root.decryptEncryptionKey(str(dkItem, "dataEncryptionKey"));
    ASSERT_TRUE(dataKey);
    EXPECT_EQ(lowerHex(dataKey->bytes()), str(dk, "dataKeyHex"));

    const auto& legacy = records.at("legacySession").as_object();
    const auto& legacyItem = legacy.at("item").as_object();
    ASSERT_TRUE(legacyItem.at("dataEncryptionKey").is_null());
    // The data-key session is registered with its unwrapped key. The legacy session, whose wrapped
    // key is null, is registered without one.
    root.initializeSessions({{str(dkItem, "id"), *dataKey}, {str(legacyItem, "id"), std::nullopt}});
    const auto keyed = root.getSessionEncryption(str(dkItem, "id"));
    const auto secretBoxed = root.getSessionEncryption(str(legacyItem, "id"));
    ASSERT_TRUE(keyed && secretBoxed);

    // Core opens the testbed's records.
    const std::string dkMetadata = str(dkItem, "metadata");
    const std::string dkAgentState = str(dkItem, "agentState");
    EXPECT_EQ(keyed->decryptMetadata(dkItem.at("metadataVersion").to_number<std::int64_t>(), dkMetadata),
              dk.at("metadata"));
    EXPECT_EQ(keyed->decryptAgentState(dkItem.at("agentStateVersion").to_number<std::int64_t>(), dkAgentState),
              dk.at("agentState"));

    const auto& message = dk.at("message").as_object();
    const std::vector<ServerMessage> batch{serverMessage(message)};
    // The single message is opened from the relay's own form, and its id, seq, createdAt and
    // content must all come through.
    const auto opened = keyed->decryptMessages(std::span<const ServerMessage>(batch));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].id, str(message, "id"));
    EXPECT_EQ(opened[0].seq, message.at("seq").to_number<std::int64_t>());
    EXPECT_FALSE(opened[0].localId);
    EXPECT_EQ(opened[0].createdAt, message.at("createdAt").to_number<std::int64_t>());
    ASSERT_TRUE(opened[0].content);
    EXPECT_EQ(*opened[0].content, dk.at("messagePlain"));

    const std::string legacyMetadata = str(legacyItem, "metadata");
    EXPECT_EQ(secretBoxed->decryptMetadata(legacyItem.at("metadataVersion").to_number<std::int64_t>(), legacyMetadata),
              legacy.at("metadata"));
    ASSERT_TRUE(legacyItem.at("agentState").is_null());
    // A null agent state is opened as version 0 with no text, and gives an empty object.
    EXPECT_EQ(secretBoxed->decryptAgentState(0, std::nullopt), json::value(json::object{}));

    const auto& settings = records.at("settings").as_object();
    const std::string settingsValue = str(settings, "value");
    EXPECT_EQ(root.decryptRaw(settingsValue), settings.at("plain"));

    // Core reseals them; the nonce or IV is read back from each envelope.
    const auto iv = [](const std::string& b64) { return prefix(decodeBase64(b64), 1, 12); };
    const auto nonce = [](const std::string& b64) { return prefix(decodeBase64(b64), 0, 24); };
    const std::string messageEnvelope = str(message.at("content").as_object(), "c");
    {
        // All three chunks are 12 bytes, so the size check cannot catch a wrong order. They are
        // queued in the order of the three calls below, and any other order would produce
        // different envelopes.
        ScriptedRandom random{iv(dkMetadata), iv(dkAgentState), iv(messageEnvelope)};
        EXPECT_EQ(keyed->encryptMetadata(dk.at("metadata")), dkMetadata);
        EXPECT_EQ(keyed->encryptAgentState(dk.at("agentState")), dkAgentState);
        EXPECT_EQ(keyed->encryptRawRecord(dk.at("messagePlain")), messageEnvelope);
    }
    {
        // The legacy metadata nonce is queued first because it is sealed before the settings
        // value.
        ScriptedRandom random{nonce(legacyMetadata), nonce(settingsValue)};
        EXPECT_EQ(secretBoxed->encryptMetadata(legacy.at("metadata")), legacyMetadata);
        EXPECT_EQ(root.encryptRaw(settings.at("plain")), settingsValue);
    }
}
