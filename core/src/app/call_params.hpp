// Reading the parameters of a bridge call. The bridge has already checked them
// against the method's declaration, so these readers only pick values out; a
// mismatch here means the handler and the declaration disagree, and it is
// reported in the bridge's one form rather than trusted.
#pragma once

#include "bridge/bridge.hpp"
#include "bridge/params.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::app {

namespace detail {

[[noreturn]] inline void wrongParam(std::string_view name, std::string_view problem) {
    // Every reader below fails the call this one way, as the bridge's invalid-params error naming
    // the parameter; being noreturn lets callers use the value right after the check.
    throw bridge::BridgeError(bridge::invalidParams(name, problem));
}

// The value, or nullptr when absent or null: optional parameters may be either.
inline const boost::json::value* findParam(const bridge::Call& call, std::string_view name) {
    // Params that are not an object, such as an array or null, count as having no parameters at
    // all.
    const boost::json::value* value = call.params.is_object() ? call.params.as_object().if_contains(name) : nullptr;
    // A key present with a null value is treated the same as an absent one.
    return value && !value->is_null() ? value : nullptr;
}

inline std::string asString(const boost::json::value& value, std::string_view name) {
    if (!value.is_string()) wrongParam(name, "must be a string");
    return std::string(value.get_string());
}

inline std::vector<std::string> asStringList(const boost::json::value& value, std::string_view name) {
    if (!value.is_array()) wrongParam(name, "must be an array");
    std::vector<std::string> out;
    // The first element that is not a string fails the whole list, reported under the list's name
    // rather than the element's position.
    for (const auto& item : value.get_array()) out.push_back(asString(item, name));
    return out;
}

}  // namespace detail

inline const boost::json::value& param(const bridge::Call& call, std::string_view name) {
    // Unlike findParam, a null value is returned here, so a required parameter sent as null is
    // reported by the caller as the wrong type, not as missing.
    const boost::json::value* value = call.params.is_object() ? call.params.as_object().if_contains(name) : nullptr;
    if (!value) detail::wrongParam(name, "is missing");
    return *value;
}

inline std::string stringParam(const bridge::Call& call, std::string_view name) {
    return detail::asString(param(call, name), name);
}

inline std::optional<std::string> optionalStringParam(const bridge::Call& call, std::string_view name) {
    const auto* value = detail::findParam(call, name);
    return value ? std::optional(detail::asString(*value, name)) : std::nullopt;
}

inline std::optional<bool> optionalBoolParam(const bridge::Call& call, std::string_view name) {
    const auto* value = detail::findParam(call, name);
    if (!value) return std::nullopt;
    if (!value->is_bool()) detail::wrongParam(name, "must be a boolean");
    return value->get_bool();
}

inline std::optional<std::int64_t> optionalIntegerParam(const bridge::Call& call, std::string_view name) {
    const auto* value = detail::findParam(call, name);
    if (!value) return std::nullopt;
    // Any value that safeInteger does not accept is refused with the range message, whatever its
    // JSON type.
    auto number = bridge::safeInteger(*value);
    if (!number) detail::wrongParam(name, "must be a whole number within ±(2^53-1)");
    return number;
}

inline std::int64_t integerParam(const bridge::Call& call, std::string_view name) {
    auto number = optionalIntegerParam(call, name);
    // Here an absent key and a null value both end as "is missing".
    if (!number) detail::wrongParam(name, "is missing");
    return *number;
}

inline std::vector<std::string> stringListParam(const bridge::Call& call, std::string_view name) {
    return detail::asStringList(param(call, name), name);
}

inline std::optional<std::vector<std::string>> optionalStringListParam(const bridge::Call& call,
                                                                       std::string_view name) {
    const auto* value = detail::findParam(call, name);
    return value ? std::optional(detail::asStringList(*value, name)) : std::nullopt;
}

inline const boost::json::object& objectParam(const bridge::Call& call, std::string_view name) {
    // The returned reference points into `call.params`, so it must not outlive the call.
    const auto& value = param(call, name);
    if (!value.is_object()) detail::wrongParam(name, "must be an object");
    return value.get_object();
}

}  // namespace quorvel::app
