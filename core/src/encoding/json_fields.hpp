// Readers for JSON that comes from outside (the relay, machines, stored
// records): a field that is absent or of another kind reads as nothing, and
// nothing here throws. Numbers are doubles on the wire, so a whole number is
// only taken when it is integral and within ±(2^53 − 1); anything else would
// be a lossy or undefined conversion.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::encoding {

namespace json = boost::json;

inline constexpr double kMaxSafeInteger = 9007199254740991.0;  // 2^53 - 1

// A finite JSON number as a double.
std::optional<double> finiteNumber(const json::value& v);
// A JSON number that is integral and within ±(2^53 − 1).
std::optional<std::int64_t> wholeNumber(const json::value& v);

inline const json::value* field(const json::object* o, std::string_view key) { return o ? o->if_contains(key) : nullptr; }
inline const json::value* field(const json::object& o, std::string_view key) { return o.if_contains(key); }

std::optional<std::string> stringField(const json::object* o, std::string_view key);
std::optional<bool> boolField(const json::object* o, std::string_view key);
std::optional<double> numberField(const json::object* o, std::string_view key);
std::optional<std::int64_t> wholeField(const json::object* o, std::string_view key);
const json::object* objectField(const json::object* o, std::string_view key);
const json::array* arrayField(const json::object* o, std::string_view key);

inline std::optional<std::string> stringField(const json::object& o, std::string_view key) { return stringField(&o, key); }
inline std::optional<bool> boolField(const json::object& o, std::string_view key) { return boolField(&o, key); }
inline std::optional<double> numberField(const json::object& o, std::string_view key) { return numberField(&o, key); }
inline std::optional<std::int64_t> wholeField(const json::object& o, std::string_view key) { return wholeField(&o, key); }
inline const json::object* objectField(const json::object& o, std::string_view key) { return objectField(&o, key); }
inline const json::array* arrayField(const json::object& o, std::string_view key) { return arrayField(&o, key); }

}  // namespace quorvel::encoding
