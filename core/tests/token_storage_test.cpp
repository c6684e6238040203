/*
 * Tests the parsing of stored credentials and the TokenStorage wrapper that reads, saves and
 * removes them through a credential store. The first test runs parseStoredCredentials over a table
 * of rows. Each row must either yield the token and secret back or throw a CredentialsError whose
 * exact message never echoes the secret. The storage tests inject a FakeCredentialStore, preloaded
 * with text or a forced failure. Each coroutine runs to completion with runSync, and the test
 * checks the Loaded status, the error prefix and whether credentials came back. The last two tests
 * use the real SecretServiceStore, once against an unreachable session bus and once only when an
 * environment variable says a real keyring is running.
 */
#include "auth/token_storage.hpp"
#include "run_sync.hpp"
#include "test_credentials.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdlib>

namespace json = boost::json;
using namespace quorvel;
using auth::TokenStorage;
using Status = TokenStorage::Loaded::Status;

namespace {

using test::b64url;
using test::kSecret;
using test::kToken;

}  // namespace

// Each invalid row breaks one thing and keeps the rest valid, so the expected message belongs to
// that one check. The "secret missing" row also carries a token whose payload would not decode,
// yet expects "not readable", so an unreadable or incomplete object is reported before the token
// is examined.
TEST(StoredCredentials, ChecksTokenAndSecret) {
    struct Case {
        const char* name;
        std::string text;
        const char* error;  // null: valid
    };
    // The 31- and 33-byte secrets sit on either side of the exact 32 bytes the parser requires.
    // The standard-base64 row only appends "==" padding to a valid secret, so padding alone is
    // enough to be rejected.
    const Case cases[] = {
        {"valid", test::credentials(kToken, kSecret), nullptr},
        {"not json", "{oops", "The stored credentials are not readable"},
        {"not an object", "[]", "The stored credentials are not readable"},
        {"secret missing", R"({"token":"a.b.c"})", "The stored credentials are not readable"},
        {"secret of 31 bytes", test::credentials(kToken, b64url(std::string(31, 'x'))),
         "The stored account secret is not 32 bytes of base64url"},
        {"secret of 33 bytes", test::credentials(kToken, b64url(std::string(33, 'x'))),
         "The stored account secret is not 32 bytes of base64url"},
        {"secret in standard base64", test::credentials(kToken, kSecret + "=="), "The stored account secret is not 32 bytes of base64url"},
        {"secret with foreign characters", test::credentials(kToken, "!" + kSecret.substr(1)),
         "The stored account secret is not 32 bytes of base64url"},
        {"token of two parts", test::credentials("a.b", kSecret),
         "The stored token is malformed: expected \"header.payload.signature\" with non-empty parts"},
        {"token with an empty part", test::credentials("a..c", kSecret),
         "The stored token is malformed: expected \"header.payload.signature\" with non-empty parts"},
        {"payload not base64url", test::credentials("a.@@@.c", kSecret), "The stored token is malformed: its payload is not base64url"},
        {"payload not json", test::credentials("a." + b64url("nope") + ".c", kSecret),
         "The stored token is malformed: its payload is not JSON"},
        {"sub not a string", test::credentials("a." + b64url(R"({"sub":5})") + ".c", kSecret),
         "The stored token is malformed: missing or invalid sub claim"},
    };
    // Valid rows compare the parsed fields. Invalid rows must throw, and a row that returns
    // normally is reported by its name through ADD_FAILURE instead of ending the loop.
    for (const auto& c : cases) {
        if (!c.error) {
            auto credentials = auth::parseStoredCredentials(c.text);
            EXPECT_EQ(credentials.token, kToken);
            EXPECT_EQ(credentials.secret, kSecret);
            continue;
        }
        try {
            auth::parseStoredCredentials(c.text);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const auth::CredentialsError& e) {
            EXPECT_STREQ(e.what(), c.error) << c.name;
            // No error text may contain the first ten characters of the secret, so a message
            // cannot leak part of what is stored.
            EXPECT_EQ(std::string(e.what()).find(kSecret.substr(0, 10)), std::string::npos) << c.name;
        }
    }
}

// Each row either stores text under kCredentialsKey or forces a read status, then expects a Loaded
// status and an error starting with the given prefix. An empty prefix matches any error, including
// none, because every string starts with "".
TEST(TokenStorage, ReadsThroughTheStoreIntoAStartUpStatus) {
    struct Case {
        const char* name;
        std::optional<std::string> value;
        std::optional<auth::CredentialStore::Read::Status> failure;
        Status expected;
        const char* errorPrefix;
    };
    using R = auth::CredentialStore::Read::Status;
    // An Unavailable store maps to SignedOut, not Failed, so a missing Secret Service does not
    // stop start-up, yet the error still says why. A Failed read and every parse error map to
    // Failed.
    const Case cases[] = {
        {"nothing stored", std::nullopt, std::nullopt, Status::SignedOut, ""},
        {"valid credentials", test::credentials(kToken, kSecret), std::nullopt, Status::SignedIn, ""},
        {"short secret", test::credentials(kToken, b64url("short")), std::nullopt, Status::Failed, "The stored account secret"},
        {"malformed token", test::credentials("x", kSecret), std::nullopt, Status::Failed, "The stored token is malformed"},
        {"no secret service", std::nullopt, R::Unavailable, Status::SignedOut, "no Secret Service"},
        {"store refuses to read", std::nullopt, R::Failed, Status::Failed, "The stored credentials could not be read"},
    };
    for (const auto& c : cases) {
        // A fresh io_context and store per row keep one row's stored value or forced failure out
        // of the next.
        boost::asio::io_context io;
        auto store = std::make_shared<auth::FakeCredentialStore>();
        if (c.value) store->write(auth::kCredentialsKey, *c.value);
        if (c.failure) store->failWith(c.failure, "keyring says no");
        TokenStorage tokens(store);
        auto loaded = test::runSync(io, tokens.getCredentials());
        EXPECT_EQ(loaded.status, c.expected) << c.name;
        EXPECT_TRUE(loaded.error.starts_with(c.errorPrefix)) << c.name << ": " << loaded.error;
        // Credentials are present exactly when the status is SignedIn, so a caller may test either
        // one.
        EXPECT_EQ(loaded.credentials.has_value(), c.expected == Status::SignedIn) << c.name;
    }
}

// peek reads the fake store directly, bypassing TokenStorage. It shows a save writes the same text
// that test::credentials builds, and a remove erases the key.
TEST(TokenStorage, SaveAndRemoveReportFailures) {
    boost::asio::io_context io;
    auto store = std::make_shared<auth::FakeCredentialStore>();
    TokenStorage tokens(store);
    test::runSync(io, tokens.setCredentials({kToken, kSecret}));
    EXPECT_EQ(store->peek(auth::kCredentialsKey), test::credentials(kToken, kSecret));
    test::runSync(io, tokens.removeCredentials());
    EXPECT_EQ(store->peek(auth::kCredentialsKey), std::nullopt);

    // Once failWith is set with a read status, saves and removes fail too. The save message is
    // "Failed to save credentials: " followed by the store's reason verbatim.
    store->failWith(auth::CredentialStore::Read::Status::Failed, "the keyring is locked");
    try {
        test::runSync(io, tokens.setCredentials({kToken, kSecret}));
        ADD_FAILURE() << "save reported success";
    } catch (const auth::CredentialsError& e) {
        EXPECT_STREQ(e.what(), "Failed to save credentials: the keyring is locked");
    }
    EXPECT_THROW(test::runSync(io, tokens.removeCredentials()), auth::CredentialsError);
}

// With no Secret Service on the bus, saving fails with the reason and nothing is
// written anywhere else; reading finds nothing rather than failing start-up.
TEST(SecretServiceStore, WithoutAServiceSavingFailsAndReadingIsSignedOut) {
    // With a real keyring present the redirected bus could still be answered, so the test would
    // not show the unavailable case.
    if (std::getenv("QUORVEL_KEYRING_TEST")) GTEST_SKIP() << "a real keyring is running";
    // Both variables are saved before being overridden so later tests in the process see the
    // original environment. An empty saved value is treated as unset.
    std::string savedBus = std::getenv("DBUS_SESSION_BUS_ADDRESS") ? std::getenv("DBUS_SESSION_BUS_ADDRESS") : "";
    std::string savedDisplay = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvel-test-bus", 1);
    ::unsetenv("DISPLAY");
    {
        boost::asio::io_context io;
        // The inner scope destroys the store and io_context before the environment is restored
        // below.
        TokenStorage tokens(std::make_shared<auth::SecretServiceStore>());
        try {
            test::runSync(io, tokens.setCredentials({kToken, kSecret}));
            ADD_FAILURE() << "save reported success";
        } catch (const auth::CredentialsError& e) {
            std::string message = e.what();
            EXPECT_TRUE(message.starts_with("Failed to save credentials: ")) << message;
            // Only the prefix is fixed. Requiring the message to be longer than the prefix demands
            // a non-empty reason from the store.
            EXPECT_GT(message.size(), std::string("Failed to save credentials: ").size());
        }
        auto loaded = test::runSync(io, tokens.getCredentials());
        EXPECT_EQ(loaded.status, Status::SignedOut);
        test::runSync(io, tokens.removeCredentials());  // nothing to remove is not a failure
    }
    // An empty saved address means the variable was absent, so it is unset rather than set to an
    // empty string.
    if (savedBus.empty()) ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    else ::setenv("DBUS_SESSION_BUS_ADDRESS", savedBus.c_str(), 1);
    // DISPLAY was unset unconditionally above, so it is put back only when it had a value.
    if (!savedDisplay.empty()) ::setenv("DISPLAY", savedDisplay.c_str(), 1);
}

// Runs only under scripts/keyring-test.sh, which starts a private D-Bus session
// with an unlocked gnome-keyring.
TEST(SecretServiceIntegration, RoundTripThroughGnomeKeyring) {
    // Without a private keyring this test would read and write the user's real keyring.
    if (!std::getenv("QUORVEL_KEYRING_TEST")) GTEST_SKIP() << "run by scripts/keyring-test.sh";
    boost::asio::io_context io;
    {
        TokenStorage tokens(std::make_shared<auth::SecretServiceStore>());
        // The keyring must start with nothing under the credentials key. An entry left by an
        // earlier run fails this first expectation.
        EXPECT_EQ(test::runSync(io, tokens.getCredentials()).status, Status::SignedOut);
        test::runSync(io, tokens.setCredentials({kToken, kSecret}));
    }
    // A new store object (as after a restart) reads what was saved.
    TokenStorage tokens(std::make_shared<auth::SecretServiceStore>());
    auto loaded = test::runSync(io, tokens.getCredentials());
    // ASSERT stops the test here, because the lines below dereference credentials, which holds a
    // value only when signed in.
    ASSERT_EQ(loaded.status, Status::SignedIn) << loaded.error;
    EXPECT_EQ(loaded.credentials->token, kToken);
    EXPECT_EQ(loaded.credentials->secret, kSecret);

    test::runSync(io, tokens.setCredentials({kToken + "x", kSecret}));  // replaces, never duplicates
    // A token one character longer reads back as the new value, so the second save overwrote the
    // first.
    EXPECT_EQ(test::runSync(io, tokens.getCredentials()).credentials->token, kToken + "x");

    test::runSync(io, tokens.removeCredentials());
    // After removal a fresh read reports SignedOut again, not an error.
    EXPECT_EQ(test::runSync(io, tokens.getCredentials()).status, Status::SignedOut);
}
