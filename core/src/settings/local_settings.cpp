/*
 * Holds local device settings as a JSON object. Defaults supply every known key, and
 * isValidLocalSettings checks the types of known keys while allowing unknown ones. Parsing falls
 * back entirely to defaults when the stored data is invalid. Applying a delta layers the defaults,
 * the current values and the delta in that order, then validates the whole result.
 */
#include "settings/local_settings.hpp"

#include "settings/json_checks.hpp"

#include <boost/json.hpp>

#include <stdexcept>

namespace quorvel::settings {

namespace {

using namespace checks;

bool isTheme(const json::value& v) { return isOneOf(v, {"light", "dark", "adaptive"}); }
bool isVersionMap(const json::value& v) {
    if (!v.is_object()) return false;
    // Only each value must be a string; the machine keys themselves are not checked.
    for (auto& [machine, version] : v.as_object())
        if (!version.is_string()) return false;
    return true;
}

}  // namespace

const LocalSettings& localSettingsDefaults() {
    static const LocalSettings defaults{{"debugMode", false},           {"devModeEnabled", false},
                                        {"commandPaletteEnabled", false}, {"themePreference", "adaptive"},
                                        {"markdownCopyV2", false},      {"notifyPermissions", true},
                                        {"notifyTurnFinished", false},  {"notifyFailures", true},
                                        {"acknowledgedCliVersions", json::object{}}};
    return defaults;
}

bool isValidLocalSettings(const json::value& value) {
    return fieldsPass(value, {{"debugMode", isBool},
                              {"devModeEnabled", isBool},
                              {"commandPaletteEnabled", isBool},
                              {"themePreference", isTheme},
                              {"markdownCopyV2", isBool},
                              {"notifyPermissions", isBool},
                              {"notifyTurnFinished", isBool},
                              {"notifyFailures", isBool},
                              {"acknowledgedCliVersions", isVersionMap}});
}

LocalSettings localSettingsParse(const json::value& value) {
    LocalSettings result = localSettingsDefaults();
    // One bad field discards the whole stored object, not only that field.
    if (!isValidLocalSettings(value)) return result;
    // Stored keys, including unknown ones, overwrite the defaults, so keys missing from storage
    // keep their default values.
    for (const auto& [key, field] : value.as_object()) result[key] = field;
    return result;
}

LocalSettings applyLocalSettings(const LocalSettings& current, const json::object& delta) {
    LocalSettings result = localSettingsDefaults();
    for (const auto& [key, field] : current) result[key] = field;
    for (const auto& [key, field] : delta) result[key] = field;
    // Validation runs on the merged copy, so a delta such as {"themePreference": "blue"} throws
    // while `current` is left unchanged.
    if (!isValidLocalSettings(result)) throw std::invalid_argument("Invalid local settings");
    return result;
}

}  // namespace quorvel::settings
