// The signed-in credentials (`AuthCredentials`) and where they live: the
// operating system's secure credential store (Secret Service through libsecret),
// under the key "auth_credentials". There is no file fallback: where no Secret
// Service runs, saving fails and says why.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::auth {

inline constexpr std::string_view kCredentialsKey = "auth_credentials";

struct AuthCredentials {
    std::string token;   // the relay server's bearer token
    std::string secret;  // the 32-byte account secret, base64url without padding
};

// Stored credentials that cannot be used; the message says why, without the secret.
class CredentialsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string credentialsToJson(const AuthCredentials& credentials);
// Parses the stored JSON text and checks it: a token of the compact
// "header.payload.signature" form with a `sub` claim, and a secret of exactly
// 32 bytes. Throws CredentialsError.
AuthCredentials parseStoredCredentials(std::string_view text);
// The account secret's bytes. Throws CredentialsError unless it is base64url of 32 bytes.
std::array<unsigned char, 32> decodeAccountSecret(std::string_view secret);

// One secure store of small text values. Calls block (D-Bus round trips); the
// TokenStorage below keeps them off the core thread.
class CredentialStore {
public:
    struct Read {
        enum class Status { Found, Absent, Unavailable, Failed };
        Status status = Status::Absent;
        std::string value;
        std::string error;  // why, for Unavailable and Failed
    };
    struct Write {
        bool ok = true;
        std::string error;
    };

    virtual ~CredentialStore() = default;
    virtual Read read(std::string_view key) = 0;
    virtual Write write(std::string_view key, std::string_view value) = 0;
    virtual Write erase(std::string_view key) = 0;
    // Asks a call in progress (say, one waiting on an unlock prompt) to give up; used at shutdown.
    virtual void cancel() {}
};

// The desktop's Secret Service (gnome-keyring, KWallet, ...).
class SecretServiceStore : public CredentialStore {
public:
    SecretServiceStore();
    ~SecretServiceStore() override;
    Read read(std::string_view key) override;
    Write write(std::string_view key, std::string_view value) override;
    Write erase(std::string_view key) override;
    void cancel() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// An in-memory store for tests, with switchable failures.
class FakeCredentialStore : public CredentialStore {
public:
    Read read(std::string_view key) override;
    Write write(std::string_view key, std::string_view value) override;
    Write erase(std::string_view key) override;

    void failWith(std::optional<Read::Status> readStatus, std::string error);
    std::optional<std::string> peek(std::string_view key) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> values_;
    std::optional<Read::Status> failure_;
    std::string error_;
};

class TokenStorage {
public:
    explicit TokenStorage(std::shared_ptr<CredentialStore> store);
    ~TokenStorage();

    struct Loaded {
        enum class Status { SignedOut, SignedIn, Failed };
        Status status = Status::SignedOut;
        std::optional<AuthCredentials> credentials;
        std::string error;  // for the user when Failed; for the developer log when SignedOut
    };

    // Reads and checks the stored credentials. No Secret Service at all reads as
    // signed out (nothing can have been stored); anything else that goes wrong is Failed.
    boost::asio::awaitable<Loaded> getCredentials();
    // Throws CredentialsError("Failed to save credentials: <reason>").
    boost::asio::awaitable<void> setCredentials(const AuthCredentials& credentials);
    // Throws CredentialsError("Failed to remove credentials: <reason>").
    boost::asio::awaitable<void> removeCredentials();

private:
    template <class R>
    boost::asio::awaitable<R> onWorker(std::function<R()> job);

    std::shared_ptr<CredentialStore> store_;
    // The store's calls block on D-Bus (and, with some keyrings, on an unlock
    // prompt); they run on this thread so the core loop keeps serving.
    boost::asio::thread_pool worker_{1};
};

}  // namespace quorvel::auth
