// JSON numbers as the rest of the system sees them: one numeric type (double),
// written back as an integer when it is one, and shown as text the way a
// JavaScript peer would show it.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>

namespace quorvel::schema {

// The value of a JSON number, or nothing for any other kind.
std::optional<double> toNumber(const boost::json::value& v);

// Integral values within the exactly representable range become int64 so that
// they serialise as "1712345678901" rather than in exponent form.
boost::json::value jsonNumber(double n);

// "640" for 640, "0.5" for 0.5: the shortest text that reads back the same number.
std::string formatNumber(double n);

}  // namespace quorvel::schema
