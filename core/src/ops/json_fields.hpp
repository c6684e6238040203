// Lenient readers for the result records that machines send back (the shared
// field readers): a field of the wrong type reads as absent, so a malformed
// answer never throws.
#pragma once

#include "encoding/json_fields.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::ops {

namespace json = boost::json;

inline const json::object* asObject(const json::value& v) { return v.if_object(); }

using encoding::boolField;
using encoding::numberField;
using encoding::stringField;
using encoding::wholeField;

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
