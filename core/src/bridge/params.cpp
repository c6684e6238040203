/*
 * Checks bridge call parameters against a subset of JSON Schema. `checkParams` walks the value and
 * the schema together through `Checker::check`, resolving "$ref" against the protocol's
 * definitions. It returns the first violation as "Invalid parameters: <path> <problem>". Paths are
 * dotted member names with [i] for array items, for example "filter.tags[2]". Mistakes in the
 * schema itself, such as an unknown type or an unsupported $ref, throw `std::logic_error` instead
 * of being reported to the page.
 */
#include "bridge/params.hpp"

#include <boost/json.hpp>

#include <cmath>
#include <stdexcept>

namespace quorvel::bridge {

// Takes every JSON number form. In-range int64 and uint64 values pass as they are, and doubles
// pass only when whole: 3.0 gives 3, while 3.5, 1e300 and NaN give nothing.
std::optional<std::int64_t> safeInteger(const json::value& value) {
    if (value.is_int64()) {
        const std::int64_t v = value.get_int64();
        if (v < -kMaxSafeInteger || v > kMaxSafeInteger) return std::nullopt;
        return v;
    }
    if (value.is_uint64()) {
        const std::uint64_t v = value.get_uint64();
        // The uint64 form is compared unsigned, so 2^53 or anything above int64's range is
        // rejected without wrapping.
        if (v > static_cast<std::uint64_t>(kMaxSafeInteger)) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value.is_double()) {
        // Range first: converting a double outside int64 is undefined behaviour.
        const double v = value.get_double();
        // Fractions and non-finite values are rejected before the range test.
        if (!std::isfinite(v) || std::trunc(v) != v) return std::nullopt;
        if (v < -static_cast<double>(kMaxSafeInteger) || v > static_cast<double>(kMaxSafeInteger)) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    return std::nullopt;
}

std::string invalidParams(std::string_view path, std::string_view problem) {
    std::string text = "Invalid parameters: ";
    // With an empty path there is no extra space: ("", "must be an object") gives "Invalid
    // parameters: must be an object".
    if (!path.empty()) text.append(path).append(" ");
    return text.append(problem);
}

namespace {

struct Checker {
    const json::object& definitions;

    // Follows chained references until it reaches a schema with no "$ref". Only local
    // "#/definitions/<name>" targets are accepted.
    const json::value& resolve(const json::value& schema) const {
        const json::value* ref = schema.is_object() ? schema.as_object().if_contains("$ref") : nullptr;
        if (!ref) return schema;
        constexpr std::string_view prefix = "#/definitions/";
        std::string_view target = ref->as_string();
        if (!target.starts_with(prefix)) throw std::logic_error("protocol: unsupported $ref " + std::string(target));
        const json::value* found = definitions.if_contains(target.substr(prefix.size()));
        if (!found) throw std::logic_error("protocol: unknown $ref " + std::string(target));
        return resolve(*found);
    }

    static bool hasType(const json::value& value, std::string_view type) {
        if (type == "string") return value.is_string();
        if (type == "boolean") return value.is_bool();
        if (type == "null") return value.is_null();
        if (type == "object") return value.is_object();
        if (type == "array") return value.is_array();
        // "integer" means safeInteger succeeds, so 2^60 counts as a number but not as an integer.
        if (type == "integer") return safeInteger(value).has_value();
        if (type == "number")
            return value.is_int64() || value.is_uint64() || (value.is_double() && std::isfinite(value.get_double()));
        throw std::logic_error("protocol: unknown type " + std::string(type));
    }

    // These texts complete the "must be ..." messages, for example "must be an object or null".
    static std::string describe(std::string_view type) {
        if (type == "integer") return "a whole number within ±(2^53-1)";
        if (type == "number") return "a finite number";
        if (type == "object") return "an object";
        if (type == "array") return "an array";
        if (type == "null") return "null";
        return "a " + std::string(type);
    }

    static std::string join(const std::string& path, std::string_view key) {
        return path.empty() ? std::string(key) : path + "." + std::string(key);
    }

    // Applies each keyword in a fixed order: type, enum, anyOf, minimum, minLength, then items and
    // object members. It returns on the first failure, so a value failing both type and enum
    // reports only the type.
    std::optional<std::string> check(const json::value& value, const json::value& schemaIn,
                                     const std::string& path) const {
        // `partial` on a $ref: the referenced record's fields are all optional (a delta).
        const json::value* partialFlag = schemaIn.as_object().if_contains("partial");
        const bool partial = partialFlag && *partialFlag == true;
        const json::object& schema = resolve(schemaIn).as_object();

        if (const auto* type = schema.if_contains("type")) {
            bool fits = false;
            std::string expected;
            if (type->is_string()) {
                fits = hasType(value, type->as_string());
                expected = describe(type->as_string());
            } else {
                // An array of types is a union. For example, ["string","null"] accepts either, and
                // a mismatch reports "must be a string or null".
                for (const auto& t : type->as_array()) {
                    fits = fits || hasType(value, t.as_string());
                    expected += (expected.empty() ? "" : " or ") + describe(t.as_string());
                }
            }
            if (!fits) return invalidParams(path, "must be " + expected);
        }
        if (const auto* options = schema.if_contains("enum")) {
            bool found = false;
            std::string list;
            for (const auto& option : options->as_array()) {
                found = found || option == value;
                // The allowed values are listed in their serialized JSON form, for example: must
                // be one of "open", "closed".
                list += (list.empty() ? "" : ", ") + json::serialize(option);
            }
            if (!found) return invalidParams(path, "must be one of " + list);
        }
        if (const auto* forms = schema.if_contains("anyOf")) {
            bool found = false;
            // anyOf passes when any form gives no error. The forms' own messages are dropped for
            // one general text.
            for (const auto& form : forms->as_array()) found = found || !check(value, form, path);
            if (!found) return invalidParams(path, "does not fit any of its allowed forms");
        }
        // minimum applies only to numbers; other values pass this keyword and are left to "type".
        if (const auto* minimum = schema.if_contains("minimum"); minimum && value.is_number()) {
            if (value.to_number<double>() < minimum->to_number<double>())
                return invalidParams(path, "must be at least " + json::serialize(*minimum));
        }
        if (const auto* minLength = schema.if_contains("minLength"); minLength && value.is_string()) {
            // The length is the string's byte count. Any shortfall gets the same "must not be
            // empty" text, whatever the minimum is.
            if (static_cast<std::int64_t>(value.get_string().size()) < minLength->to_number<std::int64_t>())
                return invalidParams(path, "must not be empty");
        }
        if (value.is_array()) {
            if (const auto* items = schema.if_contains("items")) {
                const auto& array = value.get_array();
                for (std::size_t i = 0; i < array.size(); ++i)
                    if (auto error = check(array[i], *items, path + "[" + std::to_string(i) + "]")) return error;
            }
        }
        if (value.is_object()) {
            const auto& object = value.get_object();
            const json::object* properties = nullptr;
            if (const auto* p = schema.if_contains("properties")) properties = &p->as_object();
            // With partial, "required" is skipped, so a delta may send any subset of fields. The
            // fields it does send are still checked against "properties".
            if (const auto* required = schema.if_contains("required"); required && !partial) {
                for (const auto& name : required->as_array())
                    if (!object.contains(name.as_string()))
                        return invalidParams(join(path, name.as_string()), "is missing");
            }
            const json::value* additional = schema.if_contains("additionalProperties");
            // Each member is checked against its declared property. If it has none, it is checked
            // against an object-valued additionalProperties. Only additionalProperties false
            // rejects unknown keys; when it is absent or true, extra keys pass unchecked.
            for (const auto& [key, member] : object) {
                if (const json::value* declared = properties ? properties->if_contains(key) : nullptr) {
                    if (auto error = check(member, *declared, join(path, key))) return error;
                } else if (additional && additional->is_object()) {
                    if (auto error = check(member, *additional, join(path, key))) return error;
                } else if (additional && *additional == false) {
                    return invalidParams(join(path, key), "is not a known parameter");
                }
            }
        }
        return std::nullopt;
    }
};

}  // namespace

std::optional<std::string> checkParams(const json::value& value, const json::value& schema,
                                       const json::object& definitions) {
    // The path starts empty, so a problem with the params themselves carries no path.
    return Checker{definitions}.check(value, schema, "");
}

}  // namespace quorvel::bridge
