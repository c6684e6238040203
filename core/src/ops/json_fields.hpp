// Lenient readers for the result records that machines send back: a field of
// the wrong type reads as absent, so a malformed answer never throws.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::ops {

namespace json = boost::json;

inline const json::object* asObject(const json::value& v) { return v.if_object(); }

inline std::optional<std::string> stringField(const json::object* o, std::string_view key) {
    const json::value* v = o ? o->if_contains(key) : nullptr;
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

inline std::optional<bool> boolField(const json::object* o, std::string_view key) {
    const json::value* v = o ? o->if_contains(key) : nullptr;
    if (!v || !v->is_bool()) return std::nullopt;
    return v->get_bool();
}

inline std::optional<double> numberField(const json::object* o, std::string_view key) {
    const json::value* v = o ? o->if_contains(key) : nullptr;
    if (!v || !v->is_number()) return std::nullopt;
    return v->to_number<double>();
}

// The text of a caught failure, or `fallback` when it has none.
inline std::string failureText(std::exception_ptr error, std::string_view fallback) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        if (*e.what()) return e.what();
    } catch (...) {
    }
    return std::string(fallback);
}

}  // namespace quorvel::ops
