// Small predicates for validating records that arrive as JSON (stored data,
// the synced blob, the UI's deltas).
#pragma once

#include <boost/json/value.hpp>

#include <initializer_list>
#include <string_view>

namespace quorvel::settings::checks {

namespace json = boost::json;

inline bool isBool(const json::value& v) { return v.is_bool(); }
inline bool isNumber(const json::value& v) { return v.is_number(); }
inline bool isString(const json::value& v) { return v.is_string(); }
inline bool isNullableString(const json::value& v) { return v.is_null() || v.is_string(); }
inline bool isNullableBool(const json::value& v) { return v.is_null() || v.is_bool(); }
inline bool isStringList(const json::value& v) {
    if (!v.is_array()) return false;
    for (auto& item : v.as_array())
        if (!item.is_string()) return false;
    return true;
}
inline bool isOneOf(const json::value& v, std::initializer_list<std::string_view> options) {
    if (!v.is_string()) return false;
    for (auto option : options)
        if (v.as_string() == option) return true;
    return false;
}

// An object whose fields, where present, each pass their check. Undeclared fields are allowed.
struct Field {
    std::string_view name;
    bool (*check)(const json::value&);
    bool required = false;
};
inline bool fieldsPass(const json::value& v, std::initializer_list<Field> fields) {
    if (!v.is_object()) return false;
    const auto& object = v.as_object();
    for (const auto& field : fields) {
        const json::value* value = object.if_contains(field.name);
        if (!value) {
            if (field.required) return false;
            continue;
        }
        if (!field.check(*value)) return false;
    }
    return true;
}

}  // namespace quorvel::settings::checks
