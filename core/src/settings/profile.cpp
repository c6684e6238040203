/*
 * Checks an account profile field by field, fills it from fixed defaults, and derives a display
 * name, an avatar URL and a bio from the result. Parsing is all-or-nothing: one failing field
 * gives the plain defaults. The getters read only the profile object and its nested `avatar` and
 * `github` objects, looking at each in a fixed order of preference.
 */
#include "settings/profile.hpp"

#include "encoding/json_fields.hpp"
#include "settings/json_checks.hpp"

#include <boost/json.hpp>

namespace quorvel::settings {

namespace {

using namespace checks;

// Null stands for "no avatar". Any other value must pass the listed field checks.
bool isAvatar(const json::value& v) {
    return v.is_null() || fieldsPass(v, {{"width", isNumber},
                                         {"height", isNumber},
                                         {"thumbhash", isString},
                                         {"path", isString, true},
                                         {"url", isString, true}});
}
bool isGithub(const json::value& v) {
    return v.is_null() || fieldsPass(v, {{"id", isNumber, true},
                                         {"login", isString, true},
                                         {"name", isString, true},
                                         {"avatar_url", isString, true},
                                         {"email", isString},
                                         {"bio", isNullableString}});
}

using encoding::objectField;
using encoding::stringField;

}  // namespace

const Profile& profileDefaults() {
    static const Profile defaults{{"id", ""},          {"timestamp", 0},    {"firstName", nullptr},
                                  {"lastName", nullptr}, {"avatar", nullptr}, {"github", nullptr},
                                  {"connectedServices", json::array{}}};
    return defaults;
}

Profile profileParse(const json::value& value) {
    bool valid = fieldsPass(value, {{"id", isString},
                                    {"timestamp", isNumber},
                                    {"firstName", isNullableString},
                                    {"lastName", isNullableString},
                                    {"avatar", isAvatar},
                                    {"github", isGithub},
                                    {"connectedServices", isStringList}});
    // Only keys already in the defaults are copied, so undeclared fields from the server are
    // dropped, while declared fields the input lacks keep their default.
    Profile result = profileDefaults();
    if (!valid) return result;
    for (const auto& [key, field] : value.as_object())
        if (result.contains(key)) result[key] = field;
    return result;
}

// First and last name are joined with one space, and missing or empty parts are skipped. For
// example, firstName "Ana" with lastName null gives "Ana". When neither gives text, the github
// name is tried, then the github login. Empty strings are skipped at each step.
std::optional<std::string> getDisplayName(const Profile& profile) {
    std::string name;
    for (const char* part : {"firstName", "lastName"}) {
        const auto text = stringField(profile, part);
        if (!text || text->empty()) continue;
        if (!name.empty()) name += ' ';
        name += *text;
    }
    if (!name.empty()) return name;
    if (const json::object* github = objectField(profile, "github")) {
        for (const char* field : {"name", "login"})
            if (auto text = stringField(*github, field); text && !text->empty()) return text;
    }
    return std::nullopt;
}

// The uploaded avatar's url wins over the github avatar_url. Unlike the display name, an empty
// string is returned as it is.
std::optional<std::string> getAvatarUrl(const Profile& profile) {
    if (const json::object* avatar = objectField(profile, "avatar"))
        if (auto url = stringField(*avatar, "url")) return url;
    if (const json::object* github = objectField(profile, "github"))
        if (auto url = stringField(*github, "avatar_url")) return url;
    return std::nullopt;
}

// The bio comes only from the github object. Names and avatar are not consulted.
std::optional<std::string> getBio(const Profile& profile) {
    if (const json::object* github = objectField(profile, "github"))
        if (auto bio = stringField(*github, "bio")) return bio;
    return std::nullopt;
}

}  // namespace quorvel::settings
