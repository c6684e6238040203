/*
 * Typed readers over JSON objects. Each field reader looks up its key through field, which also
 * accepts a null object, then checks the kind and converts it. An absent key or a value of another
 * kind gives nothing. Number readers go through finiteNumber or wholeNumber, and objectField and
 * arrayField return pointers into the object.
 */
#include "encoding/json_fields.hpp"

#include <cmath>

namespace quorvel::encoding {

std::optional<double> finiteNumber(const json::value& v) {
    // Integers are widened to double, which rounds those beyond 2^53 in magnitude.
    if (v.is_int64()) return static_cast<double>(v.get_int64());
    if (v.is_uint64()) return static_cast<double>(v.get_uint64());
    if (v.is_double() && std::isfinite(v.get_double())) return v.get_double();
    return std::nullopt;
}

std::optional<std::int64_t> wholeNumber(const json::value& v) {
    // kMax is 9007199254740991. Both limits are symmetric, so the negative bound is -kMax, not
    // -kMax-1.
    constexpr auto kMax = static_cast<std::int64_t>(kMaxSafeInteger);
    if (v.is_int64()) {
        const auto n = v.get_int64();
        // For example 9007199254740992 (2^53) is refused, while 9007199254740991 is taken.
        return n >= -kMax && n <= kMax ? std::optional(n) : std::nullopt;
    }
    if (v.is_uint64()) {
        const auto n = v.get_uint64();
        // The comparison is done in unsigned form, so a uint64 above the int64 range is refused
        // without overflow.
        return n <= static_cast<std::uint64_t>(kMax) ? std::optional(static_cast<std::int64_t>(n)) : std::nullopt;
    }
    if (v.is_double()) {
        const double d = v.get_double();
        // NaN fails every comparison, so it is refused here too.
        if (!(std::fabs(d) <= kMaxSafeInteger) || std::trunc(d) != d) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::optional<std::string> stringField(const json::object* o, std::string_view key) {
    const auto* v = field(o, key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

std::optional<bool> boolField(const json::object* o, std::string_view key) {
    const auto* v = field(o, key);
    if (!v || !v->is_bool()) return std::nullopt;
    return v->get_bool();
}

std::optional<double> numberField(const json::object* o, std::string_view key) {
    const auto* v = field(o, key);
    return v ? finiteNumber(*v) : std::nullopt;
}

std::optional<std::int64_t> wholeField(const json::object* o, std::string_view key) {
    const auto* v = field(o, key);
    return v ? wholeNumber(*v) : std::nullopt;
}

const json::object* objectField(const json::object* o, std::string_view key) {
    const auto* v = field(o, key);
    // A value of another kind gives null through if_object.
    return v ? v->if_object() : nullptr;
}

const json::array* arrayField(const json::object* o, std::string_view key) {
    const auto* v = field(o, key);
    return v ? v->if_array() : nullptr;
}

}  // namespace quorvel::encoding
