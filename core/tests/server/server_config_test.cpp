// The relay server's address: validation, display, storage, and the URLs of calls.
#include "persistence/device_persistence.hpp"
#include "server/api_url.hpp"
#include "server/server_config.hpp"

#include <gtest/gtest.h>

using namespace quorvel;

// Table for validateServerUrl. Surrounding whitespace is trimmed and the scheme's case is ignored,
// and only http and https pass. Text whose prefix before ':' reads as a scheme fails on protocol.
// A missing host, a space in the host or a port above 65535 fails on format.
TEST(ServerUrl, Validation) {
    const std::string empty = "Server URL cannot be empty";
    const std::string format = "Invalid URL format";
    const std::string protocol = "Server URL must use HTTP or HTTPS protocol";
    struct Case {
        std::string url;
        std::string error;  // empty: valid
    } cases[] = {
        {"", empty},
        {"   \t ", empty},
        {"https://relay.example.com", ""},
        {"http://127.0.0.1:3005", ""},
        {"  HTTPS://relay.example.com/base  ", ""},
        {"http://[::1]:8080", ""},
        {"ftp://relay.example.com", protocol},
        {"localhost:3005", protocol},  // the host is read as a scheme
        {"relay.example.com:443", protocol},
        {"file:///etc/passwd", protocol},
        {"relay example com", format},
        {"https://relay example.com", format},
        {"relay.example.com", format},
        {"/v1/auth", format},
        {"https:", format},
        {"http:///path-only", format},
        {"https://relay.example.com:99999", format},
    };
    // Both the flag and the exact message are compared; an empty expected error stands for a valid
    // URL.
    for (const auto& c : cases) {
        auto result = server::validateServerUrl(c.url);
        EXPECT_EQ(result.valid, c.error.empty()) << c.url;
        EXPECT_EQ(result.error, c.error) << c.url;
    }
}

// serverInfoFor gives a port only when one is written. IPv6 hosts keep their brackets, and text
// that is not a URL comes back whole as the hostname. With true passed in, isCustom is true in
// every row.
TEST(ServerUrl, InfoForDisplay) {
    struct Case {
        std::string url;
        std::string hostname;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {"https://relay.example.com", "relay.example.com", std::nullopt},
        {"http://127.0.0.1:3005/", "127.0.0.1", 3005},
        {"http://[::1]:8080", "[::1]", 8080},
        {"not a url at all", "not a url at all", std::nullopt},
    };
    for (const auto& c : cases) {
        auto info = server::serverInfoFor(c.url, true);
        EXPECT_EQ(info.hostname, c.hostname) << c.url;
        EXPECT_EQ(info.port, c.port) << c.url;
        EXPECT_TRUE(info.isCustom);
    }
}

// Runs on an in-memory key-value store, so nothing touches disk and each run starts with no stored
// address.
TEST(ServerUrl, StoredTrimmedAndSurvivesSignOut) {
    persistence::DevicePersistence device(persistence::KvStore::openInMemory());
    auto& store = device.store();
    const std::string fallback = server::defaultServerUrl();
    ASSERT_TRUE(server::validateServerUrl(fallback).valid);
    EXPECT_TRUE(fallback.starts_with("https://"));

    // With nothing stored, the default address is returned and does not count as custom.
    EXPECT_EQ(server::getServerUrl(store), fallback);
    EXPECT_FALSE(server::isUsingCustomServer(store));

    server::setServerUrl(store, "  http://127.0.0.1:3005  ");
    EXPECT_EQ(server::getServerUrl(store), "http://127.0.0.1:3005");
    EXPECT_TRUE(server::isUsingCustomServer(store));
    auto info = server::getServerInfo(store);
    EXPECT_EQ(info.hostname, "127.0.0.1");
    EXPECT_EQ(info.port, 3005);
    EXPECT_TRUE(info.isCustom);

    device.clearPersistence();  // what signing out clears
    // The address outlives clearPersistence, so a device pointed at its own relay still reaches it
    // after signing out.
    EXPECT_EQ(server::getServerUrl(store), "http://127.0.0.1:3005");

    server::setServerUrl(store, fallback);  // the default typed in is not custom
    EXPECT_FALSE(server::isUsingCustomServer(store));
    // A whitespace-only address removes the stored key rather than storing an empty string, which
    // brings back the default.
    server::setServerUrl(store, "http://127.0.0.1:1");
    server::setServerUrl(store, "   ");
    EXPECT_FALSE(store.get(persistence::kServerConfigInstance, server::kCustomServerUrlKey));
    EXPECT_EQ(server::getServerUrl(store), fallback);
    // Passing nullopt clears a custom address the same way a blank one does.
    server::setServerUrl(store, "http://127.0.0.1:1");
    server::setServerUrl(store, std::nullopt);
    EXPECT_FALSE(server::isUsingCustomServer(store));

    store.set(persistence::kServerConfigInstance, server::kCustomServerUrlKey, "");  // an empty value means the default
    EXPECT_EQ(server::getServerUrl(store), fallback);
    // A stored value is not validated again on read. The display info falls back to the raw text
    // as hostname with no port.
    store.set(persistence::kServerConfigInstance, server::kCustomServerUrlKey, "garbage here");
    EXPECT_EQ(server::getServerInfo(store).hostname, "garbage here");
    EXPECT_FALSE(server::getServerInfo(store).port);
}

// apiUrl drops trailing slashes from the base and percent-encodes each path segment and query
// value. As a result '/', '?', '#', '&', '=', '+' and spaces stay inside their own part, and
// non-ASCII is encoded as its UTF-8 bytes.
TEST(ApiUrl, OutsideValuesCannotEscapeTheirPlace) {
    EXPECT_EQ(server::apiUrl("https://r.example/", {"v1", "auth"}), "https://r.example/v1/auth");
    EXPECT_EQ(server::apiUrl("https://r.example/base//", {"v3", "sessions", "id-1", "messages"},
                             {{"after_seq", "12"}, {"limit", "100"}}),
              "https://r.example/base/v3/sessions/id-1/messages?after_seq=12&limit=100");
    EXPECT_EQ(server::apiUrl("http://h", {"v1", "sessions", "../admin?x=1#f"}),
              "http://h/v1/sessions/..%2Fadmin%3Fx%3D1%23f");
    EXPECT_EQ(server::apiUrl("http://h", {"v1", "user", "search"}, {{"query", "a b&c=d+é/"}}),
              "http://h/v1/user/search?query=a%20b%26c%3Dd%2B%C3%A9%2F");
    EXPECT_EQ(server::apiUrl("http://h", {"v1", "auth", "request", "status"}, {{"publicKey", "ab+/cd=="}}),
              "http://h/v1/auth/request/status?publicKey=ab%2B%2Fcd%3D%3D");
    // Empty, "." and ".." segments throw invalid_argument, because percent-encoding leaves them
    // unchanged and they would still act as path steps.
    for (std::string_view bad : {"", ".", ".."})
        EXPECT_THROW(server::apiUrl("http://h", {"v1", "sessions", bad}), std::invalid_argument) << bad;
}
