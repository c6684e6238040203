/*
 * Converts between JSON numbers of any kind and one double, and back to JSON or to text.
 */
#include "schema/number.hpp"

#include <charconv>
#include <cmath>

namespace quorvel::schema {

namespace {
constexpr double kMaxExactInteger = 9007199254740991.0;  // 2^53 - 1
}

std::optional<double> toNumber(const boost::json::value& v) {
    switch (v.kind()) {
        // An int64 or uint64 beyond 2^53 loses its low digits in this conversion.
        case boost::json::kind::int64: return static_cast<double>(v.get_int64());
        case boost::json::kind::uint64: return static_cast<double>(v.get_uint64());
        case boost::json::kind::double_: return v.get_double();
        default: return std::nullopt;
    }
}

boost::json::value jsonNumber(double n) {
    // Only whole values qualify: 3.0 becomes int64 3, 3.5 stays a double, and NaN or an infinity
    // fails the first test and stays a double.
    if (std::isfinite(n) && std::trunc(n) == n && std::fabs(n) <= kMaxExactInteger)
        return static_cast<std::int64_t>(n);
    return n;
}

std::string formatNumber(double n) {
    if (std::isnan(n)) return "NaN";
    if (std::isinf(n)) return n > 0 ? "Infinity" : "-Infinity";
    if (std::trunc(n) == n && std::fabs(n) <= kMaxExactInteger) return std::to_string(static_cast<std::int64_t>(n));
    char buf[64];
    // Without a format argument, to_chars writes the shortest text that parses back to exactly n.
    auto res = std::to_chars(buf, buf + sizeof buf, n);
    return std::string(buf, res.ptr);
}

}  // namespace quorvel::schema
