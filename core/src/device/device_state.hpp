// The account and preference state of this device, as the core holds it: the
// authentication status read at start-up, the synced settings with their server
// version, the local settings and the profile, each mirrored into device
// persistence and announced to the UI when it changes. Lives on the core thread.
#pragma once

#include "auth/token_storage.hpp"
#include "persistence/device_persistence.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::device {

namespace json = boost::json;
using settings::LocalSettings;
using settings::Profile;
using settings::Settings;

enum class AuthStatus { SignedOut, SignedIn, Failed };
std::string_view toString(AuthStatus status);

class DeviceState {
public:
    struct Options {
        std::string dataDirectory;  // empty: the platform's data directory
        std::shared_ptr<auth::CredentialStore> credentialStore;  // null: the Secret Service
    };
    using Publish = std::function<void(std::string_view event, json::value data)>;

    DeviceState(boost::asio::any_io_executor executor, Options options, Publish publish);

    // The start-up: opens device persistence, reads the credentials and loads the
    // stored records. Runs once; later and concurrent callers wait for the first run.
    boost::asio::awaitable<void> start();

    // What a page gets on `hello`.
    json::object snapshot() const;

    // Stores new credentials and takes them into use; pages hear of it only from
    // announceSignedIn, once sync has started. Throws auth::CredentialsError
    // ("Failed to save credentials: ...") and leaves the state unchanged.
    boost::asio::awaitable<void> signIn(auth::AuthCredentials credentials);
    void announceSignedIn();
    // Sync did not start: this run stays signed out (the stored credentials stay,
    // so the next start tries again).
    void abandonSignIn();
    // The stored credentials, read afresh from the credential store; absent
    // unless signed in and readable. Nothing else keeps the secret in memory.
    boost::asio::awaitable<std::optional<auth::AuthCredentials>> credentials();
    // Clears device persistence (not the server configuration), removes the
    // credentials and resets the records to their defaults.
    boost::asio::awaitable<void> logout();

    // Throw std::invalid_argument for a delta that does not validate, and
    // persistence::StoreError when it cannot be stored (nothing changes then).
    const Settings& applySettings(const json::value& delta);
    const LocalSettings& applyLocalSettings(const json::value& delta);
    // Replaces the settings with a version from the server, and the profile.
    void replaceSettings(const json::value& settings, std::optional<std::int64_t> version);
    void replaceProfile(const json::value& profile);

    const Settings& settings() const { return settings_; }
    const LocalSettings& localSettings() const { return localSettings_; }
    std::optional<std::int64_t> settingsVersion() const { return version_; }

    persistence::DevicePersistence& persistence() { return *persistence_; }
    // Null until the start-up has opened persistence.
    persistence::DevicePersistence* openedPersistence() { return persistence_.get(); }
    AuthStatus authStatus() const { return status_; }
    // The credentials in use while signed in; nothing otherwise.
    const std::optional<auth::AuthCredentials>& currentCredentials() const { return credentials_; }
    const Profile& profile() const { return profile_; }
    // Where this device's data lives; empty until the start-up has run.
    const std::string& dataDirectory() const { return directory_; }

private:
    boost::asio::awaitable<void> runStartUp();
    json::object authJson() const;
    json::object settingsEvent() const;
    void loadRecords();
    void publishAll();

    boost::asio::any_io_executor executor_;
    Options options_;
    Publish publish_;
    auth::TokenStorage tokens_;
    std::unique_ptr<persistence::DevicePersistence> persistence_;
    std::string directory_;

    enum class Phase { NotStarted, Running, Done } phase_ = Phase::NotStarted;
    std::optional<boost::asio::steady_timer> startGate_;

    AuthStatus status_ = AuthStatus::SignedOut;
    std::optional<auth::AuthCredentials> credentials_;
    std::string error_;
    Settings settings_;
    std::optional<std::int64_t> version_;
    LocalSettings localSettings_;
    Profile profile_;
};

}  // namespace quorvel::device
