/*
 * Holds this device's sign-in status, its credentials, the synced settings with their server
 * version, the local settings and the profile, and keeps each one in DevicePersistence and
 * announces it through the publish callback. start() runs runStartUp once, behind a timer that
 * serves as a gate. runStartUp opens the key-value store in the data directory, reads the
 * credentials through TokenStorage, gives the persistence sealer a key derived from the account
 * secret, and loads the stored records. The coroutines signIn, credentials and logout each await
 * start() first; the synchronous apply and replace methods dereference persistence_, so start()
 * must have finished before they are called. Each change is saved before the in-memory copy is
 * replaced and published, so a save that throws leaves memory unchanged and the pages unaware.
 */
#include "device/device_state.hpp"

#include "log/dev_log.hpp"
#include "platform/paths.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <sodium.h>

#include <stdexcept>

namespace quorvel::device {

namespace asio = boost::asio;
using namespace settings;

// SignedOut breaks out to the shared return, so it and any value outside the three named ones read
// as "signedOut".
std::string_view toString(AuthStatus status) {
    switch (status) {
        case AuthStatus::SignedIn: return "signedIn";
        case AuthStatus::Failed: return "failed";
        case AuthStatus::SignedOut: break;
    }
    return "signedOut";
}

namespace {

// A null store becomes a fresh SecretServiceStore, so TokenStorage is never built without a store.
std::shared_ptr<auth::CredentialStore> orSecretService(std::shared_ptr<auth::CredentialStore> store) {
    return store ? std::move(store) : std::make_shared<auth::SecretServiceStore>();
}

// The decoded secret bytes live only long enough to derive the sealing key and are then wiped. If
// decoding throws, the sealer keeps whatever key it had.
void setKeyFrom(persistence::SecretSealer& sealer, const std::string& secret) {
    auto bytes = auth::decodeAccountSecret(secret);
    sealer.setKey(persistence::deriveSealingKey(bytes));
    sodium_memzero(bytes.data(), bytes.size());
}

}  // namespace

// tokens_ may read options_.credentialStore here because options_ is declared, and so initialised,
// before tokens_. The records hold their defaults until start() loads the stored ones.
DeviceState::DeviceState(asio::any_io_executor executor, Options options, Publish publish)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      publish_(std::move(publish)),
      tokens_(orSecretService(options_.credentialStore)),
      settings_(settingsDefaults()),
      localSettings_(localSettingsDefaults()),
      profile_(profileDefaults()) {}

asio::awaitable<void> DeviceState::start() {
    if (phase_ == Phase::Done) co_return;
    if (phase_ == Phase::Running) {
        boost::system::error_code ec;
        // A caller that arrives while the first run is still going waits on a timer that expires
        // at time_point::max, so only cancel() wakes it. The resulting operation_aborted goes into
        // ec through redirect_error instead of being thrown.
        co_await startGate_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return;
    }
    phase_ = Phase::Running;
    // The gate is created before the first co_await, so a concurrent caller always finds it when
    // it sees Running.
    startGate_.emplace(executor_, asio::steady_timer::time_point::max());
    try {
        co_await runStartUp();
    } catch (const std::exception& e) {
        // Nothing here may leave the pages waiting: report it as a failed start-up.
        status_ = AuthStatus::Failed;
        error_ = std::string("Start-up failed: ") + e.what();
        log::devLog().append("startup: " + error_);
        // If the failure came before the file store opened, an in-memory store takes its place, so
        // persistence() still has something to dereference. A store that did open is kept.
        if (!persistence_) persistence_ = std::make_unique<persistence::DevicePersistence>(persistence::KvStore::openInMemory());
    }
    // Done is set before the waiters are woken, so any caller from then on returns at once without
    // touching the gate.
    phase_ = Phase::Done;
    startGate_->cancel();
}

asio::awaitable<void> DeviceState::runStartUp() {
    // An empty dataDirectory selects the platform's directory, e.g. "" gives
    // platform::dataDirectory() + "/device.sqlite3" below.
    directory_ = options_.dataDirectory.empty() ? platform::dataDirectory() : options_.dataDirectory;
    persistence_ = std::make_unique<persistence::DevicePersistence>(
        persistence::KvStore::open(directory_ + "/device.sqlite3"));

    // Persistence is opened first because the SignedIn case below gives its sealer a key.
    auto loaded = co_await tokens_.getCredentials();
    using L = auth::TokenStorage::Loaded::Status;
    switch (loaded.status) {
        case L::SignedIn:
            status_ = AuthStatus::SignedIn;
            setKeyFrom(persistence_->sealer(), loaded.credentials->secret);
            credentials_ = loaded.credentials;
            log::devLog().append("startup: stored credentials found");
            break;
        case L::SignedOut:
            status_ = AuthStatus::SignedOut;
            log::devLog().append(loaded.error.empty() ? "startup: no stored credentials"
                                                      : "startup: signed out, " + loaded.error);
            break;
        case L::Failed:
            status_ = AuthStatus::Failed;
            error_ = loaded.error;
            log::devLog().append("startup: failed: " + loaded.error);
            break;
    }
    // Records are loaded after the switch, so in the signed-in case the sealer already holds its
    // key when they are read.
    loadRecords();
}

// The settings and their version come from one load, so they always match each other.
void DeviceState::loadRecords() {
    auto stored = persistence_->loadSettings();
    settings_ = std::move(stored.settings);
    version_ = stored.version;
    localSettings_ = persistence_->loadLocalSettings();
    profile_ = persistence_->loadProfile();
}

json::object DeviceState::authJson() const {
    // An empty error is sent as JSON null rather than "".
    return {{"status", toString(status_)}, {"error", error_.empty() ? json::value(nullptr) : json::value(error_)}};
}

json::object DeviceState::settingsEvent() const {
    // A missing version is sent as null, e.g. before the first server reply.
    return {{"settings", settings_}, {"version", version_ ? json::value(*version_) : json::value(nullptr)}};
}

// settingsVersion reuses settingsEvent's formatting, so the snapshot and the change events report
// the version in the same form.
json::object DeviceState::snapshot() const {
    return {{"auth", authJson()},
            {"settings", settings_},
            {"settingsVersion", settingsEvent().at("version")},
            {"localSettings", localSettings_},
            {"profile", profile_}};
}

asio::awaitable<void> DeviceState::signIn(auth::AuthCredentials credentials) {
    co_await start();
    // Same checks as at start-up, so that what is stored can be read back.
    auth::parseStoredCredentials(auth::credentialsToJson(credentials));
    // The credentials are stored before any member changes, so a store failure leaves the status,
    // key and credentials as they were.
    co_await tokens_.setCredentials(credentials);
    setKeyFrom(persistence_->sealer(), credentials.secret);
    credentials_ = std::move(credentials);
    status_ = AuthStatus::SignedIn;
    error_.clear();
    // Whatever was stored without a key is written again, now sealed.
    persistence_->saveSettings(settings_, version_);
    log::devLog().append("auth: signed in");
}

// This publishes only while signed in, so it stays silent after abandonSignIn or a logout.
void DeviceState::announceSignedIn() {
    if (status_ == AuthStatus::SignedIn) publish_("auth.changed", authJson());
}

// The key and the in-memory secret are dropped, but tokens_ is left alone, so the stored
// credentials stay in place.
void DeviceState::abandonSignIn() {
    if (status_ != AuthStatus::SignedIn) return;
    persistence_->sealer().setKey(std::nullopt);
    if (credentials_) sodium_memzero(credentials_->secret.data(), credentials_->secret.size());
    credentials_.reset();
    status_ = AuthStatus::SignedOut;
    log::devLog().append("auth: sign-in abandoned, sync did not start");
}

// The result comes from the store each time rather than from credentials_. It is absent if the
// status is not SignedIn or the store returns none.
asio::awaitable<std::optional<auth::AuthCredentials>> DeviceState::credentials() {
    co_await start();
    if (status_ != AuthStatus::SignedIn) co_return std::nullopt;
    auto loaded = co_await tokens_.getCredentials();
    co_return loaded.credentials;
}

asio::awaitable<void> DeviceState::logout() {
    co_await start();
    std::optional<std::string> clearError;
    // A failure to clear the store is only recorded here, so the key, the credentials and the
    // records are still reset.
    try {
        persistence_->clearPersistence();
    } catch (const persistence::StoreError& e) {
        clearError = e.what();  // the credentials still go
    }
    persistence_->sealer().setKey(std::nullopt);
    if (credentials_) sodium_memzero(credentials_->secret.data(), credentials_->secret.size());
    credentials_.reset();
    co_await tokens_.removeCredentials();
    status_ = AuthStatus::SignedOut;
    error_.clear();
    settings_ = settingsDefaults();
    version_.reset();
    localSettings_ = localSettingsDefaults();
    profile_ = profileDefaults();
    log::devLog().append("auth: signed out");
    publishAll();
    // The StoreError is thrown again only after the reset and the four events, so the caller hears
    // of it while the device already shows signed out.
    if (clearError) throw persistence::StoreError(*clearError);
}

// Sends all four change events in a fixed order: auth, settings, local settings, profile.
void DeviceState::publishAll() {
    publish_("auth.changed", authJson());
    publish_("settings.changed", settingsEvent());
    publish_("localSettings.changed", json::object{{"localSettings", localSettings_}});
    publish_("profile.changed", json::object{{"profile", profile_}});
}

// The next settings, the unchanged version and the merged pending set are saved in a single call
// before settings_ changes. A StoreError therefore leaves both memory and the pending set as they
// were.
const Settings& DeviceState::applySettings(const json::value& delta) {
    if (!isValidSettingsDelta(delta)) throw std::invalid_argument("Invalid settings");
    Settings next = settings::applySettings(settings_, delta.as_object());
    // The changes wait in pending-settings until the server accepts them.
    json::object pending = persistence_->loadPendingSettings();
    // Later deltas overwrite earlier ones key by key, e.g. pending {a:1} plus delta {a:2,b:3}
    // gives {a:2,b:3}.
    for (const auto& [key, value] : parsePartialSettings(delta)) pending[key] = value;
    persistence_->saveSettingsWithPending(next, version_, pending);
    settings_ = std::move(next);
    publish_("settings.changed", settingsEvent());
    return settings_;
}

const LocalSettings& DeviceState::applyLocalSettings(const json::value& delta) {
    // Here only the object shape is checked.
    if (!delta.is_object()) throw std::invalid_argument("Invalid local settings");
    LocalSettings next = settings::applyLocalSettings(localSettings_, delta.as_object());
    persistence_->saveLocalSettings(next);
    localSettings_ = std::move(next);
    publish_("localSettings.changed", json::object{{"localSettings", localSettings_}});
    return localSettings_;
}

// The server's settings and version replace the local ones outright, and the pending set is not
// touched.
void DeviceState::replaceSettings(const json::value& settings, std::optional<std::int64_t> version) {
    Settings next = settingsParse(settings);
    persistence_->saveSettings(next, version);
    settings_ = std::move(next);
    version_ = version;
    publish_("settings.changed", settingsEvent());
}

void DeviceState::replaceProfile(const json::value& profile) {
    Profile next = profileParse(profile);
    persistence_->saveProfile(next);
    profile_ = std::move(next);
    publish_("profile.changed", json::object{{"profile", profile_}});
}

}  // namespace quorvel::device
