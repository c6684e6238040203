/*
 * DevicePersistence keeps each named value under one key of the default instance of a KvStore, as
 * JSON text, and falls back to a default when the key is missing or does not parse. Settings,
 * pending settings and outbox entries pass through the SecretSealer on the way in and out, while
 * temporary texts stay in an in-memory map only. The string maps drop entries equal to an omitted
 * value both when loaded and when saved. Outbox messages are stored one per key under a shared
 * prefix, then checked, pruned of unreadable ones and sorted when loaded.
 */
#include "persistence/device_persistence.hpp"

#include "encoding/json_fields.hpp"
#include "log/dev_log.hpp"

#include <boost/json.hpp>
#include <sodium.h>

#include <algorithm>
#include <chrono>

namespace quorvel::persistence {

namespace {

// Keys of the default instance; none contains a backslash, which storedKey would reject with a
// StoreError.
constexpr std::string_view kSettings = "settings";
constexpr std::string_view kLocalSettings = "local-settings";
constexpr std::string_view kPendingSettings = "pending-settings";
constexpr std::string_view kProfile = "profile";
constexpr std::string_view kSessionDrafts = "session-drafts";
constexpr std::string_view kPermissionModes = "session-permission-modes";
constexpr std::string_view kNewSessionDraft = "new-session-draft-v1";
constexpr std::string_view kTempTextPrefix = "temp_text_";
constexpr std::string_view kChangelogLastViewed = "changelog-last-viewed-version";
// The outbox keys share this prefix so that entries() and removePrefix() can find all of them with
// one range.
constexpr std::string_view kOutboxPrefix = "outbox:";

// For example, a local id "abc" gives the key "outbox:abc"; loadOutbox rebuilds this from the
// stored localId to check it against the key it was read from.
std::string outboxKey(std::string_view localId) { return std::string(kOutboxPrefix) + std::string(localId); }

// A null pointer (the field is absent) gives nullopt without calling wholeNumber.
std::optional<std::int64_t> versionOf(const json::value* value) {
    return value ? encoding::wholeNumber(*value) : std::nullopt;
}

}  // namespace

// Wall-clock milliseconds since the epoch; they go into temporary text ids and are passed as the
// current time when a new-session draft is read.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

DevicePersistence::DevicePersistence(std::unique_ptr<KvStore> store) : store_(std::move(store)) {
    // Earlier versions kept temporary texts in the file, where an unread one stayed for good.
    try {
        // A StoreError here is only logged, so construction still succeeds on a store that refuses
        // the delete.
        store_->removePrefix(kDefaultInstance, kTempTextPrefix);
    } catch (const StoreError& e) {
        log::devLog().append(std::string("storage: could not remove stored temporary texts: ") + e.what());
    }
}

// A missing key, a failed read (which get logs) and unparseable text all give nullopt, so every
// caller takes its fallback in each of these cases.
std::optional<json::value> DevicePersistence::readJson(std::string_view key) {
    auto text = store_->get(kDefaultInstance, key);
    if (!text) return std::nullopt;
    boost::system::error_code ec;
    json::value value = json::parse(*text, ec);
    if (ec) return std::nullopt;
    return value;
}

void DevicePersistence::writeJson(std::string_view key, const json::value& value) {
    store_->set(kDefaultInstance, key, json::serialize(value));
}

// The stored record has the form {"settings": <sealed>, "version": <n>}; if the inner value is
// missing or not an object, settingsParse runs on an empty object.
DevicePersistence::StoredSettings DevicePersistence::loadSettings() {
    auto stored = readJson(kSettings);
    if (!stored || !stored->is_object()) return {settings::settingsDefaults(), std::nullopt};
    const auto& object = stored->as_object();
    json::object inner;
    if (const auto* s = object.if_contains("settings"); s && s->is_object()) inner = sealer_.open(s->as_object());
    return {settings::settingsParse(inner), versionOf(object.if_contains("version"))};
}

namespace {

json::object settingsRecord(SecretSealer& sealer, const settings::Settings& settings,
                            std::optional<std::int64_t> version) {
    // An absent version is written as JSON null, so the record always has both fields.
    json::value v = version ? json::value(*version) : json::value(nullptr);
    return {{"settings", sealer.seal(settings)}, {"version", v}};
}

}  // namespace

void DevicePersistence::saveSettings(const settings::Settings& settings, std::optional<std::int64_t> version) {
    writeJson(kSettings, settingsRecord(sealer_, settings, version));
}

void DevicePersistence::saveSettingsWithPending(const settings::Settings& settings,
                                                std::optional<std::int64_t> version, const json::object& pending) {
    // setAll writes both keys inside one BEGIN IMMEDIATE transaction and rolls back if either
    // write fails, so neither key changes alone.
    store_->setAll(kDefaultInstance, {{std::string(kSettings), json::serialize(settingsRecord(sealer_, settings, version))},
                                      {std::string(kPendingSettings), json::serialize(sealer_.seal(pending))}});
}

settings::LocalSettings DevicePersistence::loadLocalSettings() {
    auto stored = readJson(kLocalSettings);
    return stored ? settings::localSettingsParse(*stored) : settings::localSettingsDefaults();
}

void DevicePersistence::saveLocalSettings(const settings::LocalSettings& localSettings) {
    writeJson(kLocalSettings, localSettings);
}

std::string DevicePersistence::loadThemePreference() {
    // at() and as_string() throw if the parsed local settings lack a string "themePreference".
    return std::string(loadLocalSettings().at("themePreference").as_string());
}

json::object DevicePersistence::loadPendingSettings() {
    auto stored = readJson(kPendingSettings);
    // A pending record that is missing or not an object reads as no pending changes.
    if (!stored || !stored->is_object()) return {};
    return settings::parsePartialSettings(sealer_.open(stored->as_object()));
}

void DevicePersistence::savePendingSettings(const json::object& partial) {
    writeJson(kPendingSettings, sealer_.seal(partial));
}

settings::Profile DevicePersistence::loadProfile() {
    auto stored = readJson(kProfile);
    return stored ? settings::profileParse(*stored) : settings::profileDefaults();
}

void DevicePersistence::saveProfile(const settings::Profile& profile) { writeJson(kProfile, profile); }

// Values that are not strings or equal the omitted value are dropped; with omit "default",
// {"a":"plan","b":"default","c":3} loads as {"a":"plan"}.
json::object DevicePersistence::loadStringMap(std::string_view key, std::string_view omit) {
    json::object out;
    auto stored = readJson(key);
    if (!stored || !stored->is_object()) return out;
    for (const auto& [id, value] : stored->as_object())
        if (value.is_string() && value.as_string() != omit) out[id] = value;
    return out;
}

// The same filter runs on save, so the stored map never holds an omitted or non-string value.
void DevicePersistence::saveStringMap(std::string_view key, const json::object& map, std::string_view omit) {
    json::object kept;
    for (const auto& [id, value] : map)
        if (value.is_string() && value.as_string() != omit) kept[id] = value;
    writeJson(key, kept);
}

// This rewrites the whole map: it loads, erases or sets one id, then saves; a value equal to omit
// erases the id.
void DevicePersistence::setStringMapEntry(std::string_view key, std::string_view id, std::string_view value,
                                          std::string_view omit) {
    json::object map = loadStringMap(key, omit);
    if (value == omit) map.erase(id);
    else map[id] = value;
    saveStringMap(key, map, omit);
}

json::object DevicePersistence::loadSessionDrafts() { return loadStringMap(kSessionDrafts, ""); }
void DevicePersistence::saveSessionDrafts(const json::object& drafts) { saveStringMap(kSessionDrafts, drafts, ""); }
json::object DevicePersistence::loadSessionPermissionModes() { return loadStringMap(kPermissionModes, "default"); }
void DevicePersistence::saveSessionPermissionModes(const json::object& modes) {
    saveStringMap(kPermissionModes, modes, "default");
}

void DevicePersistence::setSessionDraft(std::string_view sessionId, std::string_view text) {
    setStringMapEntry(kSessionDrafts, sessionId, text, "");
}
void DevicePersistence::setSessionPermissionMode(std::string_view sessionId, std::string_view mode) {
    setStringMapEntry(kPermissionModes, sessionId, mode, "default");
}

std::optional<settings::NewSessionDraft> DevicePersistence::loadNewSessionDraft() {
    auto stored = readJson(kNewSessionDraft);
    if (!stored) return std::nullopt;
    // Any parsed value, object or not, goes to newSessionDraftRead together with the current time.
    return settings::newSessionDraftRead(*stored, nowMs());
}

void DevicePersistence::saveNewSessionDraft(const settings::NewSessionDraft& draft) {
    writeJson(kNewSessionDraft, draft);
}

void DevicePersistence::clearNewSessionDraft() { store_->remove(kDefaultInstance, kNewSessionDraft); }

// The id is "temp_", the current milliseconds, "_" and nine characters drawn uniformly from the 36
// digits and lowercase letters; insert_or_assign replaces the text if an id should repeat.
std::string DevicePersistence::storeTempText(std::string_view text) {
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string id = "temp_" + std::to_string(nowMs()) + "_";
    for (int i = 0; i < 9; ++i) id += kDigits[randombytes_uniform(36)];
    tempTexts_.insert_or_assign(id, std::string(text));
    return id;
}

// Reading moves the text out and erases it, so a second call with the same id gives nullopt.
std::optional<std::string> DevicePersistence::retrieveTempText(std::string_view id) {
    auto found = tempTexts_.find(std::string(id));
    if (found == tempTexts_.end()) return std::nullopt;
    std::string text = std::move(found->second);
    tempTexts_.erase(found);
    return text;
}

std::int64_t DevicePersistence::loadChangelogLastViewed() {
    auto stored = readJson(kChangelogLastViewed);
    auto version = stored ? encoding::wholeNumber(*stored) : std::nullopt;
    // A missing, non-whole, zero or negative stored value all read as 0.
    return version && *version > 0 ? *version : 0;
}

void DevicePersistence::saveChangelogLastViewed(std::int64_t version) {
    writeJson(kChangelogLastViewed, json::value(version));
}

bool DevicePersistence::saveOutboxEntry(const OutboxEntry& entry) {
    // Empty or backslash-containing ids are refused before a key is built, so outboxKey never
    // yields a name storedKey would reject.
    if (entry.localId.empty() || !isValidStoreName(entry.localId)) return false;
    const std::string key = outboxKey(entry.localId);
    const json::object plain{{"sessionId", entry.sessionId}, {"localId", entry.localId},   {"content", entry.content},
                             {"record", entry.record},       {"createdAt", entry.createdAt}, {"order", entry.order}};
    // The storage key goes into sealText here and into openText on load.
    auto sealed = sealer_.sealText(json::serialize(plain), key);
    if (!sealed) return false;
    store_->set(kDefaultInstance, key, *sealed);
    return true;
}

void DevicePersistence::removeOutboxEntries(const std::vector<std::string>& localIds) {
    std::vector<std::string> keys;
    for (const auto& id : localIds)
        if (!id.empty() && isValidStoreName(id)) keys.push_back(outboxKey(id));
    store_->removeAll(kDefaultInstance, keys);
}

std::vector<DevicePersistence::OutboxEntry> DevicePersistence::loadOutbox() {
    std::vector<OutboxEntry> out;
    std::vector<std::string> unreadable;
    // entries() strips the instance name and separator, so each key reads "outbox:<localId>", in
    // key order.
    for (auto& [key, stored] : store_->entries(kDefaultInstance, kOutboxPrefix)) {
        std::optional<OutboxEntry> entry;
        if (auto text = sealer_.openText(stored, key)) {
            boost::system::error_code ec;
            auto value = json::parse(*text, ec);
            const auto* o = ec ? nullptr : value.if_object();
            const auto sessionId = o ? encoding::stringField(*o, "sessionId") : std::nullopt;
            const auto localId = o ? encoding::stringField(*o, "localId") : std::nullopt;
            const auto content = o ? encoding::stringField(*o, "content") : std::nullopt;
            const auto* record = o ? o->if_contains("record") : nullptr;
            const auto* createdAt = o ? o->if_contains("createdAt") : nullptr;
            const auto order = o ? encoding::wholeField(*o, "order") : std::nullopt;
            // An entry is kept only when every field is present with the right type and its
            // localId maps back to the key it came from; anything else counts as unreadable.
            if (sessionId && localId && outboxKey(*localId) == key && content && record && record->is_object() &&
                createdAt && createdAt->is_number() && order)
                entry = OutboxEntry{*sessionId, *localId, *content, record->as_object(), createdAt->to_number<double>(),
                                    *order};
        }
        if (entry)
            out.push_back(std::move(*entry));
        else
            unreadable.push_back(key);
    }
    if (!unreadable.empty()) {
        log::devLog().append("storage: " + std::to_string(unreadable.size()) +
                             " stored outgoing messages could not be opened and were removed");
        // If the removal fails it is only logged; the unreadable keys stay and are found again on
        // the next load.
        try {
            store_->removeAll(kDefaultInstance, unreadable);
        } catch (const StoreError& e) {
            log::devLog().append(std::string("storage: ") + e.what());
        }
    }
    // A stable sort keeps key order among entries whose order values are equal.
    std::stable_sort(out.begin(), out.end(), [](const OutboxEntry& a, const OutboxEntry& b) { return a.order < b.order; });
    return out;
}

void DevicePersistence::clearPersistence() {
    // Only the in-memory texts and the default instance are cleared; clear() then truncates the
    // write-ahead log.
    tempTexts_.clear();
    store_->clear(kDefaultInstance);
}

}  // namespace quorvel::persistence
