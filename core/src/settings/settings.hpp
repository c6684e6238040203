// The synced user preferences (`Settings`), with their defaults, parsing and
// merging. Records are JSON objects so that fields written by other clients
// survive a round trip through this one.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace quorvel::settings {

namespace json = boost::json;

using Settings = json::object;

inline constexpr int SUPPORTED_SCHEMA_VERSION = 2;

// The defaults; every field declared.
const Settings& settingsDefaults();

// A stored or received value → complete settings. A value that is not an object
// gives the defaults; one invalid declared field resets every declared field to
// its default while undeclared fields survive.
Settings settingsParse(const json::value& value);

// The settings with the delta's fields laid over them; missing fields from the defaults.
Settings applySettings(const Settings& settings, const json::object& delta);

// True when every declared field present in `delta` is valid.
bool isValidSettingsDelta(const json::value& delta);

// A partial settings value as stored for changes not yet accepted by the server:
// the declared fields of a valid object, or empty when it does not validate.
json::object parsePartialSettings(const json::value& value);

// True for one valid backend profile of the `profiles` list.
bool isValidBackendProfile(const json::value& value);

}  // namespace quorvel::settings
