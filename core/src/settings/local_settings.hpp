// Preferences of this device only (`LocalSettings`). Undeclared fields survive.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>

namespace quorvel::settings {

using LocalSettings = boost::json::object;

const LocalSettings& localSettingsDefaults();
// An invalid value gives the defaults; a valid one the defaults with its fields laid over.
LocalSettings localSettingsParse(const boost::json::value& value);
// Defaults, then current, then delta. Throws std::invalid_argument when the result would not validate.
LocalSettings applyLocalSettings(const LocalSettings& current, const boost::json::object& delta);
bool isValidLocalSettings(const boost::json::value& value);

}  // namespace quorvel::settings
