// What the client keeps on the device, key by key, with the fallback of each key
// when the stored value is missing or damaged. Damaged data never stops the
// client; the next write replaces it.
#pragma once

#include "persistence/kv_store.hpp"
#include "persistence/secret_sealing.hpp"
#include "settings/local_settings.hpp"
#include "settings/new_session_draft.hpp"
#include "settings/profile.hpp"
#include "settings/settings.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvel::persistence {

namespace json = boost::json;

inline constexpr std::string_view kDefaultInstance = "default";
inline constexpr std::string_view kServerConfigInstance = "server-config";

class DevicePersistence {
public:
    explicit DevicePersistence(std::unique_ptr<KvStore> store);

    KvStore& store() { return *store_; }
    SecretSealer& sealer() { return sealer_; }

    struct StoredSettings {
        settings::Settings settings;
        std::optional<std::int64_t> version;
    };
    StoredSettings loadSettings();
    void saveSettings(const settings::Settings& settings, std::optional<std::int64_t> version);

    settings::LocalSettings loadLocalSettings();
    void saveLocalSettings(const settings::LocalSettings& localSettings);
    std::string loadThemePreference();

    json::object loadPendingSettings();
    void savePendingSettings(const json::object& partial);
    // A local change and the record that it still has to be uploaded, in one
    // transaction: the device never shows a change it will not upload.
    void saveSettingsWithPending(const settings::Settings& settings, std::optional<std::int64_t> version,
                                 const json::object& pending);

    settings::Profile loadProfile();
    void saveProfile(const settings::Profile& profile);

    // Session id → unsent text (only non-empty texts are kept).
    json::object loadSessionDrafts();
    void saveSessionDrafts(const json::object& drafts);
    // Session id → permission mode (only modes other than "default" are kept).
    json::object loadSessionPermissionModes();
    void saveSessionPermissionModes(const json::object& modes);
    // Set one session's entry (an empty draft or the "default" mode removes it).
    void setSessionDraft(std::string_view sessionId, std::string_view text);
    void setSessionPermissionMode(std::string_view sessionId, std::string_view mode);

    std::optional<settings::NewSessionDraft> loadNewSessionDraft();
    void saveNewSessionDraft(const settings::NewSessionDraft& draft);
    void clearNewSessionDraft();

    // Hands a text from one screen to another; it can be read once. The text is
    // decrypted conversation, so it lives in memory only and never reaches the file.
    std::string storeTempText(std::string_view text);
    std::optional<std::string> retrieveTempText(std::string_view id);

    // The newest release-notes version the user has seen (0: none).
    std::int64_t loadChangelogLastViewed();
    void saveChangelogLastViewed(std::int64_t version);

    // The outbox: messages the user sent that the relay has not yet accepted, one
    // sealed value per message under "outbox:<localId>", so that a quit or a kill
    // loses none of them. Written when the message is sent, removed when the
    // relay accepted it (or it turned out to be there already).
    struct OutboxEntry {
        std::string sessionId;
        std::string localId;
        std::string content;   // the encrypted record as it is posted
        json::object record;   // the plain record, to show the message again
        double createdAt = 0;  // ms since the epoch, when it was sent
        std::int64_t order = 0;  // sending order on this device
    };
    // False when it cannot be kept on the device (no storage key, or a local id
    // that cannot be a key); throws StoreError when the write failed.
    bool saveOutboxEntry(const OutboxEntry& entry);
    void removeOutboxEntries(const std::vector<std::string>& localIds);
    // In sending order. Entries that do not open (another account's key, damage)
    // are removed and the developer log says how many.
    std::vector<OutboxEntry> loadOutbox();

    // Removes every key of the default instance; the server configuration and the
    // credentials stay.
    void clearPersistence();

private:
    std::optional<json::value> readJson(std::string_view key);
    void writeJson(std::string_view key, const json::value& value);
    json::object loadStringMap(std::string_view key, std::string_view omit);
    void saveStringMap(std::string_view key, const json::object& map, std::string_view omit);
    void setStringMapEntry(std::string_view key, std::string_view id, std::string_view value, std::string_view omit);

    std::unique_ptr<KvStore> store_;
    SecretSealer sealer_;
    std::unordered_map<std::string, std::string> tempTexts_;
};

std::int64_t nowMs();

}  // namespace quorvel::persistence
