// A small validation toolkit over Boost.JSON for the formats the core receives
// from outside (decrypted records, pushed updates, agent messages).
//
// A `Schema` is an immutable, cheaply copyable validator. `parse` checks a value
// and returns a cleaned copy, or nothing:
//   - one violation anywhere (including deep inside an array, record or union)
//     rejects the whole value;
//   - objects drop keys they do not declare, unless built with `Extra::Keep`,
//     in which case undeclared keys pass through unchanged;
//   - an object field has a presence rule, independent of its value schema:
//       required(name, s)  present, and valid for `s`
//       optional(name, s)  may be absent; when present must be valid for `s`
//                          (so null is a violation unless `s` accepts null)
//       nullable(name, s)  must be present; null or valid for `s`
//       nullish(name, s)   may be absent or null; otherwise valid for `s`
//     The cleaned value keeps absent fields absent and null fields null, so
//     callers can still tell absent, null and false apart.
//   - `taggedUnion(key, {{tag, s}...})` chooses a variant by a string key; a tag
//     outside the list is a violation. The tag is always kept in the output.
//   - `anyOf({a, b, ...})` takes the first variant that accepts the value.
//   - `refine` adds a check on the cleaned value with its own message, for rules
//     a shape cannot express (cross-field rules, string patterns).
//
// `check` applies the same rules without building the cleaned copy, for callers
// that then read only declared fields from the value itself (the hot path of
// every fetched record). Its refinements see the value as it is, undeclared
// keys included.
//
// Example:
//   static const Schema kPending = object({required("tool", string()),
//                                          optional("arguments", any()),
//                                          nullish("createdAt", number())});
//   if (auto clean = kPending.parse(value)) use(*clean);
//
// Validation recurses only along the schema's own nesting, which is fixed by the
// code, so hostile input cannot deepen it; parts typed `any` are copied whole.
#pragma once

#include <boost/json/value.hpp>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::schema {

namespace json = boost::json;

// Why a value was rejected: the path of the offending element ("content.data[2].type")
// and a short message.
struct Issue {
    std::string path;
    std::string message;
};

namespace detail {
struct Node;
struct Context;
}  // namespace detail

class Schema {
public:
    // Returns the cleaned value, or nothing when `value` violates the schema.
    std::optional<json::value> parse(const json::value& value, Issue* issue = nullptr) const;
    bool check(const json::value& value, Issue* issue = nullptr) const;
    bool accepts(const json::value& value) const { return check(value); }

    // A further check on the cleaned value; `check` returns false to reject with `message`.
    Schema refine(std::function<bool(const json::value&)> check, std::string message) const;

    explicit Schema(std::shared_ptr<const detail::Node> node) : node_(std::move(node)) {}
    const detail::Node& node() const { return *node_; }

private:
    std::shared_ptr<const detail::Node> node_;
};

// Leaves.
Schema string();
Schema number();   // any JSON number (signed, unsigned or floating)
Schema boolean();
Schema null();
Schema any();      // any JSON value, null included
Schema literal(std::string_view text);
Schema enumOf(std::initializer_list<std::string_view> texts);

// Containers.
Schema arrayOf(Schema item);
Schema recordOf(Schema value);  // a JSON object used as a map: every value checked, every key kept
Schema anyOf(std::vector<Schema> variants);

enum class Presence { Required, Optional, Nullable, Nullish };

struct Field {
    std::string name;
    Schema schema;
    Presence presence;
};

inline Field required(std::string name, Schema s) { return {std::move(name), std::move(s), Presence::Required}; }
inline Field optional(std::string name, Schema s) { return {std::move(name), std::move(s), Presence::Optional}; }
inline Field nullable(std::string name, Schema s) { return {std::move(name), std::move(s), Presence::Nullable}; }
inline Field nullish(std::string name, Schema s) { return {std::move(name), std::move(s), Presence::Nullish}; }

using Fields = std::vector<Field>;
inline Fields operator+(Fields a, const Fields& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

enum class Extra { Drop, Keep };

Schema object(Fields fields, Extra extra = Extra::Drop);

struct Variant {
    std::string tag;
    Schema schema;
};
Schema taggedUnion(std::string key, std::vector<Variant> variants);

namespace detail {

struct Context {
    // Filled while unwinding from a violation, innermost segment first.
    std::vector<std::string> path;
    std::string message;
    bool wantIssue = false;
    // False when only the verdict is wanted: nodes then leave `out` alone.
    bool build = true;

    bool fail(std::string msg) {
        message = std::move(msg);
        return false;
    }
};

struct Node {
    virtual ~Node() = default;
    virtual bool validate(const json::value& in, json::value& out, Context& ctx) const = 0;
};

}  // namespace detail

}  // namespace quorvel::schema
