// Checking a call's parameters against the protocol's declaration before any
// handler sees them. The declaration uses a JSON Schema subset (see the comment
// in protocol.json). Failures are the page's fault, so their texts are for
// developers, all in one form: "Invalid parameters: <path> <problem>".
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::bridge {

namespace json = boost::json;

// The largest integer a JavaScript number holds exactly; the page cannot mean more.
inline constexpr std::int64_t kMaxSafeInteger = (std::int64_t{1} << 53) - 1;

// A whole number within ±kMaxSafeInteger, whatever its JSON form (1, 1.0, 1e3);
// nothing for fractions, out-of-range values, infinities and non-numbers.
std::optional<std::int64_t> safeInteger(const json::value& value);

// The one error text of a parameter that does not fit. `path` is empty for the params themselves.
std::string invalidParams(std::string_view path, std::string_view problem);

// The first violation of `schema` by `value`, or nothing when it fits.
std::optional<std::string> checkParams(const json::value& value, const json::value& schema,
                                       const json::object& definitions);

}  // namespace quorvel::bridge
