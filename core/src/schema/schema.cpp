/*
 * Implements the validators behind Schema as a tree of immutable nodes, one node type per kind of
 * check. Each node's validate tests `in`, writes the cleaned copy into `out` only when the context
 * builds one, and on a violation records the message with Context::fail and returns false. As that
 * false unwinds, each container pushes its own path segment when an issue was asked for, so
 * segments collect innermost first and describe reverses them. Parse and check differ only in
 * whether the copy is built.
 */
#include "schema/schema.hpp"

#include <boost/json.hpp>

#include <algorithm>

namespace quorvel::schema {

using detail::Context;
using detail::Node;

namespace {

// Names a value's kind for messages, counting all three numeric kinds as "number" to match the
// single numeric type of the schema layer.
const char* kindName(const json::value& v) {
    switch (v.kind()) {
        case json::kind::null: return "null";
        case json::kind::bool_: return "boolean";
        case json::kind::int64:
        case json::kind::uint64:
        case json::kind::double_: return "number";
        case json::kind::string: return "string";
        case json::kind::array: return "array";
        case json::kind::object: return "object";
    }
    return "value";
}

// Gives messages such as "expected string, got number".
std::string expected(const char* what, const json::value& got) {
    return std::string("expected ") + what + ", got " + kindName(got);
}

// Leaf nodes copy the value unchanged when building and push no path segment; the enclosing
// container adds the location.
struct StringNode final : Node {
    bool validate(const json::value& in, json::value& out, Context& ctx) const override {
        if (!in.is_string()) return ctx.fail(expected("string", in));
        if (ctx.build) out = in;
        return true;
    }
};

struct NumberNode final : Node {
    bool validate(const json::value& in, json::value& out, Context& ctx) const override {
        if (!in.is_number()) return ctx.fail(expected("number", in));
        if (ctx.build) out = in;
        return true;
    }
};

struct BooleanNode final : Node {
    bool validate(const json::value& in, json::value& out, Context& ctx) const override {
        if (!in.is_bool()) return ctx.fail(expected("boolean", in));
        if (ctx.build) out = in;
        return true;
    }
};

struct NullNode final : Node {
    bool validate(const json::value& in, json::value& out, Context& ctx) const override {
        if (!in.is_null()) return ctx.fail(expected("null", in));
        if (ctx.build) out = nullptr;
        return true;
    }
};

// Accepts every value, null included, and copies the whole subtree without looking inside it.
struct AnyNode final : Node {
    bool validate(const json::value& in, json::value& out, Context& ctx) const override {
        if (ctx.build) out = in;
        return true;
    }
};

// Any other string, or any non-string, gets one message listing every allowed text, e.g. expected
// one of "a" "b".
struct EnumNode final : Node {
    std::vector<std::string> texts;
    bool validate(const json::value& in, json::value& out, Context& ctx) const override {
        if (in.is_string()) {
            std::string_view s = in.get_string();
            for (const auto& t : texts)
                if (s == t) {
                    if (ctx.build) out = in;
                    return true;
                }
        }
        std::string msg = "expected one of";
        for (const auto& t : texts) msg += " \"" + t + "\"";
        return ctx.fail(std::move(msg));
    }
};

struct ArrayNode final : Node {
    Schema item;
    explicit ArrayNode(Schema s) : item(std::move(s)) {}
    bool validate(const json::value& in, json::value& out, Context& ctx) const override {
        if (!in.is_array()) return ctx.fail(expected("array", in));
        const auto& arr = in.get_array();
        json::array result;
        if (ctx.build) result.reserve(arr.size());
        // One scratch value serves every element; each successful validate overwrites it and the
        // push moves it out.
        json::value cleaned;
        for (std::size_t i = 0; i < arr.size(); ++i) {
            if (!item.node().validate(arr[i], cleaned, ctx)) {
                // The index is pushed after the failing child has pushed its own segments, keeping
                // innermost-first order, e.g. "[2]" after ".type".
                if (ctx.wantIssue) ctx.path.push_back("[" + std::to_string(i) + "]");
                return false;
            }
            if (ctx.build) result.push_back(std::move(cleaned));
        }
        if (ctx.build) out = std::move(result);
        return true;
    }
};

void pushKey(Context& ctx, std::string_view key) {
    if (ctx.wantIssue) ctx.path.push_back("." + std::string(key));
}

// Every key is kept and every value is checked against the same schema; the first failing value
// stops the walk and adds its key to the path.
struct RecordNode final : Node {
    Schema valueSchema;
    explicit RecordNode(Schema s) : valueSchema(std::move(s)) {}
    bool validate(const json::value& in, json::value& out, Context& ctx) const override {
        if (!in.is_object()) return ctx.fail(expected("object", in));
        const auto& obj = in.get_object();
        json::object result;
        if (ctx.build) result.reserve(obj.size());
        json::value cleaned;
        for (const auto& kv : obj) {
            if (!valueSchema.node().validate(kv.value(), cleaned, ctx)) {
                pushKey(ctx, kv.key());
                return false;
            }
            if (ctx.build) result.emplace(kv.key(), std::move(cleaned));
        }
        if (ctx.build) out = std::move(result);
        return true;
    }
};

struct UnionNode final : Node {
    std::vector<Schema> variants;
    bool validate(const json::value& in, json::value& out, Context& ctx) const override {
        for (const auto& v : variants) {
            // A rejected variant may have pushed path segments; cutting the path back to this
            // depth keeps them out of the final issue, and its message is replaced by the union's
            // own.
            std::size_t depth = ctx.path.size();
            if (v.node().validate(in, out, ctx)) return true;
            ctx.path.resize(depth);
        }
        return ctx.fail("no variant accepts the value");
    }
};

// Presence answers two separate questions, may the key be missing and may its value be null:
// Nullish says yes to both, Required to neither.
bool allowsAbsent(Presence p) { return p == Presence::Optional || p == Presence::Nullish; }
bool allowsNull(Presence p) { return p == Presence::Nullable || p == Presence::Nullish; }

struct ObjectNode final : Node {
    Fields fields;
    Extra extra;

    // Checks one present field; null passes when the presence rule allows it.
    static bool field(const Field& f, const json::value& in, json::value& out, Context& ctx) {
        // Null is taken here, before the value schema, so nullable(name, number()) accepts null
        // although number() alone would not.
        if (in.is_null() && allowsNull(f.presence)) {
            if (ctx.build) out = nullptr;
            return true;
        }
        if (f.schema.node().validate(in, out, ctx)) return true;
        pushKey(ctx, f.name);
        return false;
    }

    // Called for a declared field whose key is absent; an allowed absence writes nothing, so the
    // cleaned object leaves the key out too.
    static bool missing(const Field& f, Context& ctx) {
        if (allowsAbsent(f.presence)) return true;
        // The message is set before the key is pushed, so the issue reads e.g. path "createdAt",
        // message "required".
        ctx.fail("required");
        pushKey(ctx, f.name);
        return false;
    }

    bool validate(const json::value& in, json::value& out, Context& ctx) const override {
        if (!in.is_object()) return ctx.fail(expected("object", in));
        const auto& obj = in.get_object();
        json::object result;
        json::value cleaned;
        // Here the loop runs over the declared fields and looks each up by name, so the cleaned
        // object's key order follows the field list.
        if (extra == Extra::Drop || !ctx.build) {
            // Without a copy to build, undeclared keys need no visit either way.
            if (ctx.build) result.reserve(fields.size());
            for (const auto& f : fields) {
                const json::value* v = obj.if_contains(f.name);
                if (!v) {
                    if (!missing(f, ctx)) return false;
                    continue;
                }
                if (!field(f, *v, cleaned, ctx)) return false;
                if (ctx.build) result.emplace(f.name, std::move(cleaned));
            }
        } else {
            // Keep mode walks the input's keys instead, so output follows input order: undeclared
            // keys are copied as they are, declared ones validated, and `seen` records which
            // declared fields turned up.
            result.reserve(obj.size());
            std::vector<bool> seen(fields.size(), false);
            for (const auto& kv : obj) {
                auto it = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == kv.key(); });
                if (it == fields.end()) {
                    result.emplace(kv.key(), kv.value());
                    continue;
                }
                seen[static_cast<std::size_t>(it - fields.begin())] = true;
                if (!field(*it, kv.value(), cleaned, ctx)) return false;
                result.emplace(kv.key(), std::move(cleaned));
            }
            // Missing fields are checked only after every present key has passed, so a bad present
            // value is reported ahead of a missing one.
            for (std::size_t i = 0; i < fields.size(); ++i)
                if (!seen[i] && !missing(fields[i], ctx)) return false;
        }
        if (ctx.build) out = std::move(result);
        return true;
    }
};

struct TaggedUnionNode final : Node {
    std::string key;
    std::vector<Variant> variants;
    bool validate(const json::value& in, json::value& out, Context& ctx) const override {
        if (!in.is_object()) return ctx.fail(expected("object", in));
        // A missing tag key and a non-string tag are the same violation, reported at the key.
        const json::value* tag = in.get_object().if_contains(key);
        if (!tag || !tag->is_string()) {
            ctx.fail("missing tag");
            pushKey(ctx, key);
            return false;
        }
        std::string_view t = tag->get_string();
        for (const auto& v : variants) {
            // The first variant with the exact tag text decides; a failure inside it is final and
            // later variants are not tried.
            if (v.tag != t) continue;
            if (!v.schema.node().validate(in, out, ctx)) return false;
            // Variants need not declare the tag themselves; it always survives.
            if (ctx.build && out.is_object() && !out.get_object().contains(key)) out.get_object().emplace(key, *tag);
            return true;
        }
        ctx.fail("unknown tag \"" + std::string(t) + "\"");
        pushKey(ctx, key);
        return false;
    }
};

struct RefineNode final : Node {
    Schema inner;
    std::function<bool(const json::value&)> check;
    std::string message;
    RefineNode(Schema s, std::function<bool(const json::value&)> c, std::string m)
        : inner(std::move(s)), check(std::move(c)), message(std::move(m)) {}
    bool validate(const json::value& in, json::value& out, Context& ctx) const override {
        if (!inner.node().validate(in, out, ctx)) return false;
        // When building, the check sees the cleaned copy with undeclared keys already dropped;
        // under check() it sees the raw input. A rejection here adds no path segment.
        if (!check(ctx.build ? out : in)) return ctx.fail(message);
        return true;
    }
};

// Creates a node of type N held as a shared pointer to const, the only form a Schema holds.
template <class N, class... A>
Schema make(A&&... args) {
    return Schema(std::make_shared<const N>(std::forward<A>(args)...));
}

// Joins segments outermost first and drops a leading dot: pushed ".type", "[2]", ".data",
// ".content" reads "content.data[2].type". A top-level failure leaves the path empty.
void describe(Context& ctx, Issue& issue) {
    issue.path.clear();
    for (auto it = ctx.path.rbegin(); it != ctx.path.rend(); ++it) issue.path += *it;
    if (!issue.path.empty() && issue.path.front() == '.') issue.path.erase(0, 1);
    issue.message = std::move(ctx.message);
}

}  // namespace

std::optional<json::value> Schema::parse(const json::value& value, Issue* issue) const {
    Context ctx;
    ctx.wantIssue = issue != nullptr;
    json::value out;
    if (node_->validate(value, out, ctx)) return out;
    if (issue) describe(ctx, *issue);
    return std::nullopt;
}

bool Schema::check(const json::value& value, Issue* issue) const {
    Context ctx;
    ctx.wantIssue = issue != nullptr;
    // With build off no node writes `unused`, so no copy is made at any depth.
    ctx.build = false;
    json::value unused;
    if (node_->validate(value, unused, ctx)) return true;
    if (issue) describe(ctx, *issue);
    return false;
}

Schema Schema::refine(std::function<bool(const json::value&)> check, std::string message) const {
    return make<RefineNode>(*this, std::move(check), std::move(message));
}

Schema string() {
    // Each leaf schema is one function-local static, created once and shared by every caller;
    // C++11 makes its initialisation thread-safe.
    static const Schema s = make<StringNode>();
    return s;
}
Schema number() {
    static const Schema s = make<NumberNode>();
    return s;
}
Schema boolean() {
    static const Schema s = make<BooleanNode>();
    return s;
}
Schema null() {
    static const Schema s = make<NullNode>();
    return s;
}
Schema any() {
    static const Schema s = make<AnyNode>();
    return s;
}

// A literal is a one-entry enum, so its message reads expected one of "text".
Schema literal(std::string_view text) { return enumOf({text}); }

// The texts are copied into owned strings, so the views passed in need not outlive the schema.
Schema enumOf(std::initializer_list<std::string_view> texts) {
    auto n = std::make_shared<EnumNode>();
    for (auto t : texts) n->texts.emplace_back(t);
    return Schema(std::move(n));
}

Schema arrayOf(Schema item) { return make<ArrayNode>(std::move(item)); }
Schema recordOf(Schema value) { return make<RecordNode>(std::move(value)); }

Schema anyOf(std::vector<Schema> variants) {
    auto n = std::make_shared<UnionNode>();
    n->variants = std::move(variants);
    return Schema(std::move(n));
}

Schema object(Fields fields, Extra extra) {
    auto n = std::make_shared<ObjectNode>();
    n->fields = std::move(fields);
    n->extra = extra;
    return Schema(std::move(n));
}

Schema taggedUnion(std::string key, std::vector<Variant> variants) {
    auto n = std::make_shared<TaggedUnionNode>();
    n->key = std::move(key);
    n->variants = std::move(variants);
    return Schema(std::move(n));
}

}  // namespace quorvel::schema
