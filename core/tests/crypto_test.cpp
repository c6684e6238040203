/*
 * Unit tests for the crypto layer: random bytes and UUIDs, SHA-512 and HMAC-SHA512 digests, the
 * key tree, seeded box and sign key pairs, and the sealed envelopes of each value encryptor. Most
 * envelope tests loop over kEncryptors, so each check runs once for secretbox, AES-256-GCM and
 * box. A second encryptor made over another key is used to show that envelopes do not open across
 * keys. Hex is compared in upper case because that is what encodeHex produces in these
 * expectations.
 */
#include "crypto/encryptors.hpp"
#include "crypto/envelopes.hpp"
#include "crypto/key_tree.hpp"
#include "crypto/keypairs.hpp"
#include "crypto/primitives.hpp"
#include "encoding/base64.hpp"
#include "encoding/hex.hpp"
#include "encoding/json_text.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "crypto_test_support.hpp"

#include <functional>
#include <memory>
#include <regex>
#include <set>

using namespace quorvel::crypto;
using quorvel::crypto::testing::keyOf;
using quorvel::encoding::Bytes;
using quorvel::encoding::decodeBase64;
using quorvel::encoding::encodeBase64;
using quorvel::encoding::encodeHex;
namespace json = boost::json;

namespace {

// Copies the characters of s byte for byte, so non-ASCII literals reach the crypto calls as their
// UTF-8 bytes.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string hexOf(std::span<const std::uint8_t> b) { return encodeHex(b); }

// Mixes nested objects, non-ASCII text, a float, null and a boolean, so the round trips cover each
// JSON kind and multi-byte characters.
json::value sampleValue() {
    return json::parse(R"({"role":"agent","content":{"text":"héllo ✓","n":[1,2.5,null,true]}})");
}

// Every value encryptor, with a second one over another key to check isolation.
struct EncryptorCase {
    // Label passed to SCOPED_TRACE, so a failure names the encryptor it came from.
    const char* name;
    std::function<std::unique_ptr<Encryptor>(const Key&)> make;
    // Bytes an envelope adds to the compact JSON text; the envelope size is overhead plus the
    // length of that text.
    std::size_t overhead;
};

const EncryptorCase kEncryptors[] = {
    {"secretbox", [](const Key& k) { return std::make_unique<SecretBoxEncryption>(k); }, kSecretBoxOverhead},
    {"aes256gcm", [](const Key& k) { return std::make_unique<AES256Encryption>(k); }, kAESGCMOverhead},
    {"box", [](const Key& k) { return std::make_unique<BoxEncryption>(k); }, kBoxOverhead},
};

}  // namespace

TEST(Platform, RandomBytesUuidsAndDigests) {
    // Sizes from 0 up to 1024 are accepted; 1025, one past that, must throw.
    for (std::size_t n : {0, 12, 24, 32, 1024}) EXPECT_EQ(randomBytes(n).size(), n);
    EXPECT_THROW(randomBytes(1025), std::invalid_argument);
    // Two 32-byte draws are expected to differ; the chance of an equal pair is negligible.
    EXPECT_NE(randomBytes(32), randomBytes(32));
    EXPECT_FALSE(randomKey() == randomKey());

    // Lowercase version-4 layout: the third group starts with 4 and the fourth group starts with
    // 8, 9, a or b.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string id = randomUUID();
        EXPECT_TRUE(std::regex_match(id, uuid)) << id;
        seen.insert(id);
    }
    // All 50 ids must be distinct, so no duplicates came out of the generator.
    EXPECT_EQ(seen.size(), 50u);

    // Only the first 32 hex digits, which are 16 of the 64 digest bytes, are compared for the
    // input "abc".
    EXPECT_EQ(hexOf(sha512(bytesOf("abc"))).substr(0, 32), "DDAF35A193617ABACC417349AE204131");
}

TEST(Platform, HmacSha512MatchesRfc4231) {
    // Test case 1, and test case 6 whose 131-byte key is hashed first.
    EXPECT_EQ(hexOf(hmac_sha512(Bytes(20, 0x0b), bytesOf("Hi There")).bytes()),
              "87AA7CDEA5EF619D4FF0B4241A1D6CB02379F4E2CE4EC2787AD0B30545E17CDE"
              "DAA833B7D6B8A702038B274EAEA3F4E4BE9D914EEB61F1702E696C203A126854");
    EXPECT_EQ(hexOf(hmac_sha512(Bytes(131, 0xaa), bytesOf("Test Using Larger Than Block-Size Key - Hash Key First")).bytes()),
              "80B24263C7C1A3EBB71493C1DD7BE8B49B46D1F41B4AEEC1121B013783F8F352"
              "6B56D037E05F2598BD0FD2215D6A1E5295E64F73F63F0AEC8B915A985D786598");
    // An empty key and an empty message still give a full 64-byte MAC.
    EXPECT_EQ(hmac_sha512({}, {}).size(), 64u);
}

TEST(KeyTree, DerivesTheKnownTree) {
    const Bytes seed = bytesOf("test seed");
    const KeyTreeNode root = deriveSecretKeyTreeRoot(seed, "test usage");
    // Pins the first four bytes of the root key, so any change in how the root is derived shows up
    // here.
    EXPECT_EQ(hexOf(root.key.bytes()).substr(0, 8), "E6E55652");
    // The root key is the first 32 bytes (64 hex digits) of HMAC-SHA512 keyed by the usage
    // followed by " Master Seed", computed over the seed.
    EXPECT_EQ(hexOf(hmac_sha512(bytesOf("test usage Master Seed"), seed).bytes()).substr(0, 64), hexOf(root.key.bytes()));

    const Key final = deriveKey(seed, "test usage", {"child1", "child2"});
    EXPECT_EQ(hexOf(final.bytes()), "1011C097D2105D27362B987A631496BBF68B836124D1D072E9D1613C6028CF75");
    // Each child is derived from its parent's chain code and a label, so walking child1 then
    // child2 by hand has to reach the key that deriveKey returns for that path.
    const KeyTreeNode stepped =
        deriveSecretKeyTreeChild(deriveSecretKeyTreeChild(root.chainCode, "child1").chainCode, "child2");
    EXPECT_TRUE(stepped.key == final);

    // An empty path gives the root key itself. The next lines show that the result depends on the
    // path's length, its labels, their order and the usage string.
    EXPECT_TRUE(deriveKey(seed, "test usage", {}) == root.key);
    EXPECT_TRUE(deriveKey(seed, "test usage", {"child1", "child2"}) == final);
    EXPECT_FALSE(deriveKey(seed, "test usage", {"child1", "child2", "child3"}) == final);
    EXPECT_FALSE(deriveKey(seed, "other usage", {"child1", "child2"}) == final);
    EXPECT_FALSE(deriveKey(seed, "test usage", {"child2", "child1"}) == final);
}

TEST(KeyPairs, SeededPairsFollowLibsodium) {
    const Key seed = keyOf(7);
    const BoxKeyPair box = boxKeyPairFromSeed(seed);
    const auto digest = sha512(seed.bytes());
    // The box private key is the first 32 bytes of the SHA-512 of the seed.
    EXPECT_EQ(hexOf(box.privateKey.bytes()), hexOf(std::span(digest).first(32)));
    PublicKey fromPrivate{};
    // libsodium returns 0 on success. The public key must be the base-point multiple of that
    // private key.
    ASSERT_EQ(crypto_scalarmult_base(fromPrivate.data(), box.privateKey.data()), 0);
    EXPECT_EQ(box.publicKey, fromPrivate);
    EXPECT_EQ(getPublicKeyForBox(seed), box.publicKey);
    // Derivation is deterministic: the same seed gives the same pair every time.
    EXPECT_EQ(boxKeyPairFromSeed(seed).publicKey, box.publicKey);

    const SignKeyPair sign = signKeyPairFromSeed(seed);
    EXPECT_EQ(signKeyPairFromSeed(seed).publicKey, sign.publicKey);
    const Bytes message = bytesOf("challenge");
    const Signature signature = signDetached(message, sign.privateKey);
    EXPECT_TRUE(verifyDetached(signature, message, sign.publicKey));
    // Changing only the case of the last letter of the message must make verification fail.
    EXPECT_FALSE(verifyDetached(signature, bytesOf("challengE"), sign.publicKey));
}

TEST(Envelopes, EveryEncryptorRoundTripsWithFreshRandomness) {
    const json::value value = sampleValue();
    // The expected envelope size is computed from the compact serialization, not from the raw
    // literal with its whitespace.
    const std::size_t n = quorvel::encoding::toCompactJson(value).size();
    for (const auto& c : kEncryptors) {
        SCOPED_TRACE(c.name);
        const auto enc = c.make(keyOf(1));
        const Bytes a = enc->encryptValue(value);
        const Bytes b = enc->encryptValue(value);
        EXPECT_EQ(a.size(), c.overhead + n);
        // Fresh randomness per call means two envelopes of the same value differ, yet both still
        // open to that value.
        EXPECT_NE(a, b);
        EXPECT_EQ(enc->decryptValue(a), value);
        EXPECT_EQ(enc->decryptValue(b), value);
    }
}

TEST(Envelopes, DamagedOrForeignEnvelopesGiveAbsent) {
    const json::value value = sampleValue();
    for (const auto& c : kEncryptors) {
        SCOPED_TRACE(c.name);
        const auto enc = c.make(keyOf(1));
        const auto other = c.make(keyOf(2));
        const Bytes good = enc->encryptValue(value);
        // An envelope made under keyOf(1) must not open under keyOf(2).
        EXPECT_FALSE(other->decryptValue(good));
        // Flips the low bit of every seventh byte, including byte 0, so damage to the header, the
        // body and the tail is each detected.
        for (std::size_t i = 0; i < good.size(); i += 7) {
            Bytes flipped = good;
            flipped[i] ^= 0x01;
            EXPECT_FALSE(enc->decryptValue(flipped)) << "flipped byte " << i;
        }
        // The truncations cover empty input, a single byte, just under and exactly the bare
        // overhead, and a body missing its last byte. Each must give absent and must not throw.
        for (std::size_t len : {std::size_t{0}, std::size_t{1}, c.overhead - 1, c.overhead, good.size() - 1}) {
            EXPECT_FALSE(enc->decryptValue(std::span(good).first(len))) << "truncated to " << len;
        }
    }
}

TEST(Envelopes, PlaintextIsCompactUtf8Json) {
    const Key key = keyOf(3);
    const json::value value = json::parse(R"({ "a" : 1.5, "b" : "é" })");
    const Bytes sealed = encryptSecretBox(value, key);
    const auto plain = openSecretBox(sealed, key);
    ASSERT_TRUE(plain);
    // The spaces are gone and é is stored as the two UTF-8 bytes C3 A9, so the sealed plaintext is
    // the compact serialization.
    EXPECT_EQ(std::string(plain->begin(), plain->end()), "{\"a\":1.5,\"b\":\"\xC3\xA9\"}");

    // Any JSON value travels, and bytes that are not quite UTF-8 still open.
    for (const char* text : {"\"just text\"", "42", "[1,2]", "null"}) {
        // Top-level strings, numbers, arrays and null are all accepted, not only objects.
        EXPECT_EQ(decryptSecretBox(encryptSecretBox(json::parse(text), key), key), json::parse(text));
    }
    // sealSecretBox seals raw bytes, so a stray 0xFF byte inside a JSON string can be planted.
    const Bytes odd = sealSecretBox(bytesOf("[\"a\xFF\"]"), key);
    // The invalid byte decodes as U+FFFD, whose UTF-8 bytes are EF BF BD, so the value opens and
    // is not rejected.
    EXPECT_EQ(decryptSecretBox(odd, key), json::parse("[\"a\xEF\xBF\xBD\"]"));
    // Bytes that are not JSON at all give absent, even though the envelope itself is intact.
    EXPECT_FALSE(decryptSecretBox(sealSecretBox(bytesOf("{not json"), key), key));
}

TEST(Envelopes, AesGcmOpensPeerMadeEnvelopeAndChecksVersion) {
    // Made by an independent AES-GCM implementation: key bytes 1..32, IV bytes 100..111.
    const Key key = keyOf(1);
    const Bytes peer = decodeBase64("AGRlZmdoaWprbG1ubxt9Gyn97tNbwnXYW65elFjWszql3dysMIzgzMoknMGSWcJsQtev+3IPLc/Dfs0=");
    EXPECT_EQ(AES256Encryption(key).decryptValue(peer), json::parse(R"({"hello":"wörld","n":[1,2.5]})"));
    EXPECT_EQ(decryptAESGCMString("ZGVmZ2hpamtsbW5vCJzaIP3tWs61wwOS92dwfyrSl5v+0Q==", key), "héllo");

    // Byte 0 of an AES envelope is a version marker; any other value there must be refused even
    // though the rest of the envelope is valid.
    Bytes wrongVersion = AES256Encryption(key).encryptValue(json::value(1));
    wrongVersion[0] = 0x01;
    EXPECT_FALSE(AES256Encryption(key).decryptValue(wrongVersion));
}

TEST(Envelopes, AesGcmStringsRoundTrip) {
    const Key key = keyOf(9);
    for (const char* text : {"", "plain", "漢字 🎉"}) {
        const std::string sealed = encryptAESGCMString(text, key);
        // Each sealed string carries 28 bytes beyond the UTF-8 length of its text, which is 0 for
        // the empty string.
        EXPECT_EQ(decodeBase64(sealed).size(), 28 + std::string_view(text).size());
        EXPECT_EQ(decryptAESGCMString(sealed, key), text);
        EXPECT_FALSE(decryptAESGCMString(sealed, keyOf(10)));
    }
    // Input that is not valid base64 gives absent and does not throw.
    EXPECT_FALSE(decryptAESGCMString("not base64!", key));
}

TEST(Envelopes, BoxCarriesRawBytesToTheRecipientOnly) {
    const BoxKeyPair recipient = boxKeyPairFromSeed(keyOf(5));
    const Bytes secret = randomBytes(32);
    // Only the recipient's public key is needed to seal; opening needs the matching private key.
    const Bytes sealed = encryptBox(secret, recipient.publicKey);
    EXPECT_EQ(sealed.size(), kBoxOverhead + 32);
    const auto opened = decryptBox(sealed, recipient.privateKey);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(std::equal(opened->begin(), opened->end(), secret.begin(), secret.end()));
    // A private key from a different seed cannot open it.
    EXPECT_FALSE(decryptBox(sealed, boxKeyPairFromSeed(keyOf(6)).privateKey));
    EXPECT_FALSE(decryptBox(std::span(sealed).first(kBoxOverhead - 1), recipient.privateKey));
    // A box around an empty payload still opens, and the result is present even though it is
    // empty.
    EXPECT_TRUE(decryptBox(encryptBox({}, recipient.publicKey), recipient.privateKey));
}

TEST(Encryptors, ListsKeepLengthAndOrder) {
    std::vector<json::value> mixed = {json::value("tiny"), json::value(std::string(512, 'm')),
                                      json::value(std::string(5 * 1024, 'l')), json::object{{"big", std::string(10 * 1024, 'b')}}};
    for (const auto& c : kEncryptors) {
        SCOPED_TRACE(c.name);
        const auto enc = c.make(keyOf(1));
        // Empty input gives empty output in both directions.
        EXPECT_TRUE(enc->encrypt({}).empty());
        EXPECT_TRUE(enc->decrypt({}).empty());

        std::vector<Bytes> envelopes = enc->encrypt(mixed);
        ASSERT_EQ(envelopes.size(), mixed.size());
        // Three bytes are shorter than any overhead, so this element can never open. It shows that
        // a failure stays in its own slot.
        envelopes.insert(envelopes.begin() + 1, Bytes{1, 2, 3});  // one undecryptable in the middle
        const auto opened = enc->decrypt(envelopes);
        ASSERT_EQ(opened.size(), mixed.size() + 1);
        EXPECT_EQ(opened[0], mixed[0]);
        EXPECT_FALSE(opened[1]);
        // Entries after the bad one keep their order, each one index further on than in mixed.
        for (std::size_t i = 1; i < mixed.size(); ++i) EXPECT_EQ(opened[i + 1], mixed[i]);
    }
}

TEST(Encryptors, FiveHundredSingleEncryptionsAllOpen) {
    const AES256Encryption enc(keyOf(4));
    std::vector<Bytes> envelopes;
    // Each call seals a one-element list, so every envelope comes from its own batch but all are
    // opened together in one decrypt call.
    for (int i = 0; i < 500; ++i) envelopes.push_back(enc.encrypt(std::vector<json::value>{json::value(i)}).front());
    const auto opened = enc.decrypt(envelopes);
    // ASSERT stops at the first mismatch instead of reporting up to 500 failures.
    for (int i = 0; i < 500; ++i) ASSERT_EQ(opened[static_cast<std::size_t>(i)], json::value(i));
}
