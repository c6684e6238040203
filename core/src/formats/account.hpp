// The relay's answers about the account itself: its synced settings (fetched
// and uploaded, sealed with the account's key) and its profile. Each parse
// validates first; an answer that breaks its shape reads as nothing.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::formats {

namespace json = boost::json;

// GET /v1/account/settings.
struct SettingsAnswer {
    std::optional<std::string> settings;  // sealed; absent: none stored yet
    std::int64_t version = 0;
};
std::optional<SettingsAnswer> parseSettingsAnswer(const json::value& value);

// POST /v1/account/settings: accepted, or refused with the reason and, on a
// version conflict, the relay's current settings.
struct SettingsUploadAnswer {
    bool success = false;
    std::optional<std::string> error;
    std::optional<std::string> currentSettings;  // sealed
    std::int64_t currentVersion = 0;
};
std::optional<SettingsUploadAnswer> parseSettingsUploadAnswer(const json::value& value);

// GET /v1/account/profile: an object; its fields are the profile's merge rules to check.
std::optional<json::object> parseProfileAnswer(const json::value& value);

}  // namespace quorvel::formats
