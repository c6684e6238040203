// The account profile as the server reports it (`Profile`).
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>

namespace quorvel::settings {

using Profile = boost::json::object;

const Profile& profileDefaults();
// The validated profile (missing fields from the defaults), or the defaults when invalid.
Profile profileParse(const boost::json::value& value);

std::optional<std::string> getDisplayName(const Profile& profile);
std::optional<std::string> getAvatarUrl(const Profile& profile);
std::optional<std::string> getBio(const Profile& profile);

}  // namespace quorvel::settings
