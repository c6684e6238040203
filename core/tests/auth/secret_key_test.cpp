// The backup form of the account secret, the typed-in forms it accepts, the
// token subject and the link prefixes.
#include "auth/auth_api.hpp"
#include "auth/backup_key.hpp"
#include "auth/links.hpp"
#include "auth/token.hpp"
#include "crypto/envelopes.hpp"
#include "crypto/primitives.hpp"
#include "encoding/base64.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

using namespace quorvel;
using auth::SecretKeyError;
using encoding::Base64Variant;

namespace {

// Base64url of the bytes, the form secrets and link keys take throughout.
std::string b64url(std::span<const std::uint8_t> bytes) { return encoding::encodeBase64(bytes, Base64Variant::Base64Url); }

// 32 bytes all equal to fill, as base64url (43 characters).
std::string secretOf(std::uint8_t fill) { return b64url(encoding::Bytes(32, fill)); }

// Runs f and returns the what() text of any std::exception it throws, or "(no error)", so tests
// compare exact messages.
template <class F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

TEST(BackupKey, RoundTripsInElevenGroupsEndingInAOrQ) {
    // Fills of all zeros and all ones are the edge cases, followed by 20 random secrets.
    std::vector<std::string> secrets{secretOf(0x00), secretOf(0xFF), secretOf(0x5A)};
    for (int i = 0; i < 20; ++i) secrets.push_back(b64url(crypto::randomBytes(32)));
    for (const auto& secret : secrets) {
        std::string backup = auth::formatSecretKeyForBackup(secret);
        SCOPED_TRACE(backup);
        ASSERT_EQ(backup.size(), 62u);
        EXPECT_EQ(std::count(backup.begin(), backup.end(), '-'), 10);
        // The last dash sits at index 59, leaving characters 60 and 61 as the final pair.
        EXPECT_EQ(backup.rfind('-'), 59u);  // the last group has two characters
        EXPECT_TRUE(backup.back() == 'A' || backup.back() == 'Q');
        EXPECT_EQ(auth::parseBackupSecretKey(backup), secret);
    }
}

TEST(BackupKey, ReadsWhatUsersTypeAndRefusesTheRest) {
    // Every character of the alphabet appears somewhere in these, the look-alikes included.
    for (const auto& secret : {secretOf(0x5A), b64url(crypto::randomBytes(32)), b64url(crypto::randomBytes(32))}) {
        std::string backup = auth::formatSecretKeyForBackup(secret);
        std::string typed;
        for (char c : backup) {
            switch (c) {
                case 'O': typed += '0'; break;
                case 'I': typed += '1'; break;
                case 'B': typed += '8'; break;
                case 'G': typed += '9'; break;
                case '-': typed += "  "; break;
                default: typed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
        }
        SCOPED_TRACE(typed);
        EXPECT_EQ(auth::parseBackupSecretKey(typed), secret);
        // Leading spaces and a trailing ".\n" are ignored.
        EXPECT_EQ(auth::parseBackupSecretKey("  " + backup + ".\n"), secret);
        // normalizeSecretKey takes the typed form too and returns the plain base64url secret.
        EXPECT_EQ(auth::normalizeSecretKey("\t" + typed + " "), secret);
    }

    // Formatting a 30-byte secret succeeds; only parsing checks the length, with the exact message
    // below.
    std::string thirtyBytes = auth::formatSecretKeyForBackup(b64url(encoding::Bytes(30, 0x11)));
    EXPECT_EQ(errorOf([&] { auth::parseBackupSecretKey(thirtyBytes); }),
              "Invalid key length: expected 32 bytes, got 30");
    // Only separators and punctuation, like an empty string, leave nothing to decode.
    EXPECT_EQ(errorOf([] { auth::parseBackupSecretKey(" -- .,!\n"); }), "No valid characters found");
    EXPECT_EQ(errorOf([] { auth::parseBackupSecretKey(""); }), "No valid characters found");
    // The formatter refuses input that is not base64url at all.
    EXPECT_EQ(errorOf([] { auth::formatSecretKeyForBackup("not base64url!"); }), "Invalid secret key format");
}

TEST(BackupKey, NormalizeAndValidity) {
    const std::string plain = secretOf(0x2A);  // "KioqKi..." has no dash
    // 0xFB 0xEF 0xBE is "----" in base64url: a real secret that happens to contain dashes.
    encoding::Bytes dashed;
    while (dashed.size() < 32) dashed.insert(dashed.end(), {0xFB, 0xEF, 0xBE});
    // The three-byte run repeats past 32 bytes and is then cut back to exactly 32.
    dashed.resize(32);
    const std::string withDash = b64url(dashed);
    ASSERT_NE(withDash.find('-'), std::string::npos);
    const std::string backup = auth::formatSecretKeyForBackup(plain);

    EXPECT_EQ(auth::normalizeSecretKey(plain), plain);
    EXPECT_EQ(auth::normalizeSecretKey("  " + plain + "\n"), plain);
    // A backup form normalizes to the plain secret.
    EXPECT_EQ(auth::normalizeSecretKey(backup), plain);
    // Read as a backup form, 43 characters never make 32 bytes.
    EXPECT_THROW(auth::normalizeSecretKey(withDash), SecretKeyError);

    // isValidSecretKey accepts the plain and backup forms and refuses the dashed secret, a
    // character short or two extra, empty text, a short group pair and free text.
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {plain, true},          {backup, true},       {withDash, false},
        {plain.substr(1), false}, {"", false},        {"AAAA-BBBB", false},
        {plain + "AA", false},  {"not a key at all", false},
    };
    for (const auto& c : cases) EXPECT_EQ(auth::isValidSecretKey(c.text), c.valid) << c.text;
}

TEST(ParseToken, SubjectOrTheExactFailure) {
    // A fixed header and signature around a base64url payload, so only the payload varies between
    // cases.
    auto token = [](std::string_view payload) { return "eyJhbGciOiJIUzI1NiJ9." + b64url({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}) + ".c2ln"; };
    EXPECT_EQ(auth::parseToken(token(R"({"sub":"acct-1","iat":1})")), "acct-1");
    // "?>" and "~~" encode to "_" and "-" in base64url.
    std::string tricky = token(R"({"sub":"a?>~~b"})");
    ASSERT_NE(tricky.find_first_of("-_"), std::string::npos);
    EXPECT_EQ(auth::parseToken(tricky), "a?>~~b");

    const std::string format = "Invalid token format: expected \"header.payload.signature\" with non-empty parts";
    // A wrong part count or any empty part gives the one format message.
    for (std::string bad : {"", "a.b", "a..c", ".b.c", "a.b.", "a.b.c.d"}) EXPECT_EQ(errorOf([&] { auth::parseToken(bad); }), format) << bad;
    const std::string sub = "Invalid token: missing or invalid sub claim";
    // A missing sub, a non-string sub and a non-object payload share one message.
    EXPECT_EQ(errorOf([&] { auth::parseToken(token(R"({"iat":1})")); }), sub);
    EXPECT_EQ(errorOf([&] { auth::parseToken(token(R"({"sub":42})")); }), sub);
    EXPECT_EQ(errorOf([&] { auth::parseToken(token("[1]")); }), sub);
    // A payload that is not JSON, or not base64url, gives the fixed prefix followed by the
    // decoder's own detail.
    for (std::string bad : {token("not json"), std::string("h.!!!.s")})
        EXPECT_TRUE(errorOf([&] { auth::parseToken(bad); }).starts_with("Invalid token: failed to decode payload - ")) << bad;
}

TEST(Links, PrefixesAndKeys) {
    const std::string key = b64url(crypto::randomBytes(32));
    // Terminal links take exactly two slashes and account links three; matching is case-sensitive,
    // allows no leading space, and neither prefix matches the other kind.
    struct Case {
        std::string link;
        std::string_view prefix;
        bool matches;
    } cases[] = {
        {"quorvel://terminal?" + key, auth::kTerminalLinkPrefix, true},
        {"quorvel:///terminal?" + key, auth::kTerminalLinkPrefix, false},
        {"quorvel:/terminal?" + key, auth::kTerminalLinkPrefix, false},
        {"https://terminal?" + key, auth::kTerminalLinkPrefix, false},
        {"QUORVEL://terminal?" + key, auth::kTerminalLinkPrefix, false},
        {" quorvel://terminal?" + key, auth::kTerminalLinkPrefix, false},
        {"quorvel:///account?" + key, auth::kAccountLinkPrefix, true},
        {"quorvel://account?" + key, auth::kAccountLinkPrefix, false},
        {"quorvel:////account?" + key, auth::kAccountLinkPrefix, false},
        {"quorvel://terminal?" + key, auth::kAccountLinkPrefix, false},
    };
    for (const auto& c : cases) {
        auto text = auth::linkKeyText(c.link, c.prefix);
        EXPECT_EQ(text.has_value(), c.matches) << c.link;
        if (text) {
            // On a match the text after the prefix is exactly the key.
            EXPECT_EQ(*text, key);
        }
    }

    // A valid key decodes to bytes that encode back to the same text.
    auto decoded = auth::decodeLinkKey(key);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(b64url(*decoded), key);
    // Empty, one character short, four extra, an inner space and punctuation are all refused.
    for (std::string bad : {std::string(), key.substr(1), key + "AAAA", key.substr(0, 20) + " " + key.substr(20), std::string("!!!!")})
        EXPECT_FALSE(auth::decodeLinkKey(bad)) << bad;
    // An account link always uses the three-slash prefix.
    EXPECT_EQ(auth::makeAccountLink(*decoded), "quorvel:///account?" + key);
}

// A version-2 terminal learns only the content public key; version 1 the secret itself.
TEST(TerminalResponses, OpenForTheTerminalOnly) {
    crypto::Key secret = crypto::randomKey();
    crypto::PublicKey content{};
    // Filled with 0x7E so the content key is easy to tell apart from the random secret.
    std::fill(content.begin(), content.end(), 0x7E);
    auto terminal = auth::generateAuthKeyPair();
    // Both versions' answers are sealed to the terminal's public key.
    auto responses = auth::terminalResponses(secret, content, terminal.publicKey);

    auto v1 = crypto::decryptBox(responses.v1, terminal.privateKey);
    ASSERT_TRUE(v1);
    // Version 1 opens to exactly the 32 secret bytes.
    EXPECT_TRUE(std::equal(v1->begin(), v1->end(), secret.data(), secret.data() + 32) && v1->size() == 32);
    auto v2 = crypto::decryptBox(responses.v2, terminal.privateKey);
    ASSERT_TRUE(v2);
    // Version 2 opens to 33 bytes: a leading 0x00 and then the content public key.
    ASSERT_EQ(v2->size(), 33u);
    EXPECT_EQ((*v2)[0], 0x00);
    EXPECT_TRUE(std::equal(content.begin(), content.end(), v2->begin() + 1));
    // Another key pair's private key cannot open the version-2 answer.
    EXPECT_FALSE(crypto::decryptBox(responses.v2, auth::generateAuthKeyPair().privateKey));
}
