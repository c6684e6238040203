/*
 * Turns a decrypted message record into a NormalizedMessage, or into nothing when the record has
 * nothing to show. normalizeRawMessage first rewrites two record shapes into the forms the record
 * schema expects, then checks the result against that schema. It then dispatches on role and
 * content type to fromOutputLine, fromEnvelope or fromCodexLike, which build messages through
 * Builder. The schemas are built once and shared. The toJson functions produce the wire form and
 * put back the undeclared keys each item carried in extra.
 */
#include "messages/normalize.hpp"

#include "schema/number.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace quorvel::messages {

namespace s = quorvel::schema;
using s::Extra;
using s::Fields;
using s::Schema;

namespace {

// The values accepted for the optional mode in a tool result's permissions.
const std::initializer_list<std::string_view> kPermissionModes = {
    "default", "acceptEdits", "bypassPermissions", "plan", "read-only", "safe-yolo", "yolo"};

bool isCuid2(std::string_view v) {
    // Accepts only 2 to 32 ASCII digits and lowercase letters: "ab12" passes, while "Ab" and "a"
    // fail.
    if (v.size() < 2 || v.size() > 32) return false;
    return std::all_of(v.begin(), v.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

// An envelope event that only the agent may send.
Schema agentOnly(Schema envelope, std::string_view t) {
    // Copied into a string so the lambda owns the name after the caller's view is gone.
    std::string name(t);
    return envelope.refine(
        [name](const json::value& v) {
            const auto& o = v.get_object();
            // Any envelope whose event kind differs from name passes. An event of this kind passes
            // only with role "agent".
            return o.at("ev").at("t").get_string() != name || o.at("role").get_string() == "agent";
        },
        name + " events must use role \"agent\"");
}

struct Schemas {
    // The only object passed on whole, so normalizeRawMessage replaces it with this schema's
    // parsed copy.
    Schema meta = s::object({
        s::optional("sentFrom", s::string()),
        s::optional("permissionMode", s::string()),
        s::nullish("model", s::string()),
        s::nullish("fallbackModel", s::string()),
        s::nullish("customSystemPrompt", s::string()),
        s::nullish("appendSystemPrompt", s::string()),
        s::nullish("allowedTools", s::arrayOf(s::string())),
        s::nullish("disallowedTools", s::arrayOf(s::string())),
        s::optional("displayText", s::string()),
    });

    Schema usage = s::object(
        {
            s::required("input_tokens", s::number()),
            s::required("output_tokens", s::number()),
            s::optional("cache_creation_input_tokens", s::number()),
            s::optional("cache_read_input_tokens", s::number()),
            s::optional("service_tier", s::string()),
        },
        Extra::Keep);

    // The tags parseAgentEvent accepts. Any other type fails validation before parseAgentEvent is
    // reached through a record.
    Schema event = s::taggedUnion("type", {
                                              {"switch", s::object({s::required("mode", s::enumOf({"local", "remote"}))})},
                                              {"message", s::object({s::required("message", s::string())})},
                                              {"limit-reached", s::object({s::required("endsAt", s::number())})},
                                              {"ready", s::object({})},
                                          });

    Schema resultPermissions = s::object({
        s::required("date", s::number()),
        s::required("result", s::enumOf({"approved", "denied"})),
        s::optional("mode", s::enumOf(kPermissionModes)),
        s::optional("allowedTools", s::arrayOf(s::string())),
        s::optional("decision", s::enumOf({"approved", "approved_for_session", "denied", "abort"})),
    });

    // Tried in order; the first shape that fits is taken.
    Schema item = s::anyOf({
        s::object({s::required("type", s::literal("text")), s::required("text", s::string())}, Extra::Keep),
        s::object({s::required("type", s::literal("tool_use")), s::required("id", s::string()),
                   s::required("name", s::string()), s::optional("input", s::any())},
                  Extra::Keep),
        s::object({s::required("type", s::literal("tool_result")), s::required("tool_use_id", s::string()),
                   s::required("content",
                               s::anyOf({s::string(), s::arrayOf(s::object({s::required("type", s::literal("text")),
                                                                             s::required("text", s::string())}))})),
                   s::optional("is_error", s::boolean()), s::optional("permissions", resultPermissions)},
                  Extra::Keep),
        s::object({s::required("type", s::literal("thinking")), s::required("thinking", s::string())}, Extra::Keep),
        s::object({s::required("type", s::literal("tool-call")), s::required("callId", s::string()),
                   s::optional("id", s::string()), s::required("name", s::string()), s::optional("input", s::any())},
                  Extra::Keep),
        s::object({s::required("type", s::literal("tool-call-result")), s::required("callId", s::string()),
                   s::optional("tool_use_id", s::string()), s::optional("output", s::any()),
                   s::optional("content", s::any()), s::optional("is_error", s::boolean())},
                  Extra::Keep),
    });

    // Fields every output line type may carry; each type's own fields are joined with them through
    // +.
    Fields lineCommon = {
        s::nullish("isSidechain", s::boolean()), s::nullish("isCompactSummary", s::boolean()),
        s::nullish("isMeta", s::boolean()),      s::nullish("uuid", s::string()),
        s::nullish("parentUuid", s::string()),
    };

    Schema outputLine = s::taggedUnion(
        "type",
        {
            {"system", s::object(lineCommon, Extra::Keep)},
            {"result", s::object(lineCommon, Extra::Keep)},
            {"summary", s::object(Fields{s::required("summary", s::string())} + lineCommon, Extra::Keep)},
            {"assistant",
             s::object(Fields{s::required("message", s::object({s::required("role", s::literal("assistant")),
                                                                 s::required("model", s::string()),
                                                                 s::required("content", s::arrayOf(item)),
                                                                 s::optional("usage", usage)})),
                              s::nullish("parent_tool_use_id", s::string())} +
                           lineCommon,
                       Extra::Keep)},
            {"user", s::object(Fields{s::required("message",
                                                  s::object({s::required("role", s::literal("user")),
                                                             s::required("content",
                                                                         s::anyOf({s::string(), s::arrayOf(item)}))})),
                                      s::nullish("parent_tool_use_id", s::string()),
                                      s::nullish("toolUseResult", s::any())} +
                                   lineCommon,
                               Extra::Keep)},
        });

    Schema toolCall = s::object({s::required("callId", s::string()), s::optional("input", s::any()),
                                 s::required("name", s::string()), s::required("id", s::string())});
    Schema toolCallResult =
        s::object({s::required("callId", s::string()), s::optional("output", s::any()), s::required("id", s::string())});
    Schema textMessage = s::object({s::required("message", s::string())});

    // Accepts a subset of acp's types, so fromCodexLike stops early for codex records.
    Schema codex = s::taggedUnion("type", {
                                              {"reasoning", textMessage},
                                              {"message", textMessage},
                                              {"tool-call", toolCall},
                                              {"tool-call-result", toolCallResult},
                                          });

    // Shared by the three marker types; fromCodexLike turns each of them into no message.
    Schema idOnly = s::object({s::required("id", s::string())});
    Schema acp = s::taggedUnion(
        "type", {
                    {"reasoning", textMessage},
                    {"message", textMessage},
                    {"thinking", s::object({s::required("text", s::string())})},
                    {"tool-call", toolCall},
                    {"tool-result", s::object({s::required("callId", s::string()), s::optional("output", s::any()),
                                               s::required("id", s::string()), s::optional("isError", s::boolean())})},
                    {"tool-call-result", toolCallResult},
                    {"file-edit", s::object({s::required("description", s::string()),
                                             s::required("filePath", s::string()), s::optional("diff", s::string()),
                                             s::optional("oldContent", s::string()),
                                             s::optional("newContent", s::string()), s::required("id", s::string())})},
                    {"terminal-output", s::object({s::required("data", s::string()), s::required("callId", s::string())})},
                    {"task_started", idOnly},
                    {"task_complete", idOnly},
                    {"turn_aborted", idOnly},
                    {"permission-request",
                     s::object({s::required("permissionId", s::string()), s::required("toolName", s::string()),
                                s::required("description", s::string()), s::optional("options", s::any())})},
                    {"token_count", s::object({}, Extra::Keep)},
                });

    Schema sessionEvent = s::taggedUnion(
        "t", {
                 {"text", s::object({s::required("text", s::string()), s::optional("thinking", s::boolean())})},
                 {"service", s::object({s::required("text", s::string())})},
                 {"tool-call-start",
                  s::object({s::required("call", s::string()), s::required("name", s::string()),
                             s::required("title", s::string()), s::required("description", s::string()),
                             s::required("args", s::recordOf(s::any()))})},
                 {"tool-call-end", s::object({s::required("call", s::string())})},
                 {"file", s::object({s::required("ref", s::string()), s::required("name", s::string()),
                                     s::required("size", s::number()),
                                     s::optional("image", s::object({s::required("width", s::number()),
                                                                     s::required("height", s::number()),
                                                                     s::required("thumbhash", s::string())}))})},
                 {"turn-start", s::object({})},
                 {"start", s::object({s::optional("title", s::string())})},
                 {"turn-end", s::object({s::required("status", s::enumOf({"completed", "failed", "cancelled"}))})},
                 {"stop", s::object({})},
             });

    // Three nested refinements, one for each agent-only event kind: service, start and stop.
    Schema envelope = agentOnly(
        agentOnly(agentOnly(s::object({
                                s::required("id", s::string()),
                                s::required("time", s::number()),
                                s::required("role", s::enumOf({"user", "agent"})),
                                s::optional("turn", s::string()),
                                s::optional("subagent", s::string().refine(
                                                            [](const json::value& v) { return isCuid2(v.get_string()); },
                                                            "subagent must be a cuid2 value")),
                                s::required("ev", sessionEvent),
                            }),
                            "service"),
                  "start"),
        "stop");

    // The top-level shape, chosen by role. Session content must already be wrapped as type
    // "session" with the envelope in data, which rewrite does for bare envelopes.
    Schema record = s::taggedUnion(
        "role",
        {
            {"user", s::object({s::required("content", s::object({s::required("type", s::literal("text")),
                                                                  s::required("text", s::string())})),
                                s::optional("meta", meta)})},
            {"agent",
             s::object({s::required(
                            "content",
                            s::taggedUnion("type",
                                           {
                                               {"output", s::object({s::required("data", outputLine)})},
                                               {"event", s::object({s::required("id", s::string()),
                                                                    s::required("data", event)})},
                                               {"codex", s::object({s::required("data", codex)})},
                                               {"session", s::object({s::required("data", envelope)})},
                                               {"acp", s::object({s::required("provider", s::enumOf({"gemini", "codex",
                                                                                                     "claude",
                                                                                                     "opencode"})),
                                                                  s::required("data", acp)})},
                                           })),
                        s::optional("meta", meta)})},
            {"session", s::object({s::required("content", s::object({s::required("type", s::literal("session")),
                                                                     s::required("data", envelope)})),
                                   s::optional("meta", meta)})},
        });
};

// Built on first use and then shared by all callers.
const Schemas& schemas() {
    static const Schemas all;
    return all;
}

// ---- small readers over validated values ----

const json::value* field(const json::object& o, std::string_view key) {
    // Treats a present null the same as an absent key.
    const json::value* v = o.if_contains(key);
    return (v && !v->is_null()) ? v : nullptr;
}

std::optional<std::string> optString(const json::object& o, std::string_view key) {
    const json::value* v = field(o, key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

// Only for keys the schema requires to be strings, because at() and get_string() do not check.
std::string str(const json::object& o, std::string_view key) { return std::string(o.at(key).get_string()); }

bool isTrue(const json::object& o, std::string_view key) {
    const json::value* v = field(o, key);
    return v && v->is_bool() && v->get_bool();
}

// JavaScript truthiness, for the one rule that keys on it.
bool truthy(const json::value& v) {
    switch (v.kind()) {
        case json::kind::null: return false;
        case json::kind::bool_: return v.get_bool();
        case json::kind::int64: return v.get_int64() != 0;
        case json::kind::uint64: return v.get_uint64() != 0;
        // NaN compares unequal to itself, so it reads false, as 0 does.
        case json::kind::double_: return v.get_double() != 0 && v.get_double() == v.get_double();
        case json::kind::string: return !v.get_string().empty();
        // Arrays and objects read true even when empty.
        default: return true;
    }
}

// Keeps every key except type and the declared ones, so toJson can put them back. For example, a
// text item with a citations key gives an extra of just citations.
json::object extraKeys(const json::object& item, std::initializer_list<std::string_view> declared) {
    json::object extra;
    for (const auto& kv : item) {
        if (kv.key() == "type") continue;
        if (std::find(declared.begin(), declared.end(), kv.key()) != declared.end()) continue;
        extra.emplace(kv.key(), kv.value());
    }
    return extra;
}

// ---- step 1: rewrite ----

json::value rewriteItem(const json::object& item) {
    const json::value* t = item.if_contains("type");
    // A missing or non-string type reads as empty and takes the result branch. Only tool-call and
    // tool-call-result items are passed in.
    std::string_view type = t && t->is_string() ? std::string_view(t->get_string()) : std::string_view();
    json::object out = item;
    const json::value* callId = item.if_contains("callId");
    if (type == "tool-call") {
        out["type"] = "tool_use";
        // callId replaces any existing id. When there is no callId, id is removed.
        if (callId) out["id"] = *callId; else out.erase("id");
    } else {
        out["type"] = "tool_result";
        if (callId) out["tool_use_id"] = *callId; else out.erase("tool_use_id");
        const json::value* output = field(item, "output");
        const json::value* content = field(item, "content");
        // output wins over content, and with neither the content is an empty string. For example,
        // output "ok" with content "x" gives content "ok".
        out["content"] = output ? *output : content ? *content : json::value("");
        const json::value* isError = field(item, "is_error");
        // is_error defaults to false so the rewritten item always carries it.
        out["is_error"] = isError ? *isError : json::value(false);
    }
    return out;
}

// Returns a rewritten copy when the record needs one, else nothing.
std::optional<json::value> rewrite(const json::value& raw) {
    // Returns nothing for any shape it does not recognise, and the schema then judges the raw
    // record as it is.
    if (!raw.is_object()) return std::nullopt;
    const auto& rec = raw.get_object();
    const json::value* role = rec.if_contains("role");
    const json::value* content = rec.if_contains("content");
    if (!role || !role->is_string() || !content || !content->is_object()) return std::nullopt;
    const auto& c = content->get_object();
    const json::value* ctype = c.if_contains("type");

    if (role->get_string() == "agent" && ctype && ctype->is_string() && ctype->get_string() == "output") {
        const json::value* data = c.if_contains("data");
        const json::value* message = data && data->is_object() ? data->get_object().if_contains("message") : nullptr;
        const json::value* items = message && message->is_object() ? message->get_object().if_contains("content") : nullptr;
        if (!items || !items->is_array()) return std::nullopt;
        auto needs = [](const json::value& it) {
            if (!it.is_object()) return false;
            const json::value* t = it.get_object().if_contains("type");
            return t && t->is_string() && (t->get_string() == "tool-call" || t->get_string() == "tool-call-result");
        };
        const auto& arr = items->get_array();
        // No copy is made unless an item needs rewriting.
        if (std::none_of(arr.begin(), arr.end(), needs)) return std::nullopt;
        json::value copy = raw;
        // This path was checked above, so at() finds every step.
        auto& list = copy.at("content").at("data").at("message").at("content").as_array();
        for (auto& it : list)
            if (needs(it)) it = rewriteItem(it.get_object());
        return copy;
    }

    // A session record whose content is not yet typed "session" but has a string id, a string role
    // and an ev key is a bare envelope, and gets wrapped.
    if (role->get_string() == "session" && !(ctype && ctype->is_string() && ctype->get_string() == "session")) {
        const json::value* id = c.if_contains("id");
        const json::value* erole = c.if_contains("role");
        if (id && id->is_string() && erole && erole->is_string() && c.contains("ev")) {
            json::value copy = raw;
            copy.as_object()["content"] = json::object{{"type", "session"}, {"data", *content}};
            return copy;
        }
    }
    return std::nullopt;
}

// ---- step 3: building ----

struct Builder {
    // id and localId refer to the caller's values, so a Builder must not outlive the call that
    // made it.
    std::string_view id;
    const std::optional<std::string>& localId;
    double createdAt;
    std::optional<json::object> meta;

    NormalizedMessage agent(std::vector<NormalizedItem> items, bool sidechain = false) const {
        NormalizedMessage m;
        m.id = std::string(id);
        m.localId = localId;
        m.createdAt = createdAt;
        m.role = Role::Agent;
        m.isSidechain = sidechain;
        m.items = std::move(items);
        m.meta = meta;
        return m;
    }

    NormalizedMessage user(std::string text) const {
        // Starts from agent so all three kinds share id, localId, createdAt and meta.
        NormalizedMessage m = agent({});
        m.role = Role::User;
        m.text = std::move(text);
        return m;
    }

    NormalizedMessage eventMessage(AgentEvent e, bool withMeta) const {
        NormalizedMessage m = agent({});
        m.role = Role::Event;
        m.event = std::move(e);
        // Agent event records drop meta; turn-end envelopes keep it.
        if (!withMeta) m.meta.reset();
        return m;
    }
};

// A copy of a part of the record with storage of its own: a plain copy would
// use the record's arena, which a fetched page's records share without owning
// it, so it would not outlive the batch (and must not keep it alive either).
json::value owned(const json::value& v) { return json::value(v, json::storage_ptr()); }

std::optional<json::value> optValue(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    // Unlike field(), a present null comes back as a JSON null value.
    return v ? std::optional<json::value>(owned(*v)) : std::nullopt;
}

std::string nameOrUnknown(const json::object& o, std::string_view key) {
    std::string n = str(o, key);
    // An empty name becomes "unknown".
    return n.empty() ? "unknown" : n;
}

std::optional<NormalizedMessage> fromOutputLine(const Builder& b, const json::object& line) {
    // Meta and compact-summary lines give no message. Neither do system, result and summary lines,
    // at the next check.
    if (isTrue(line, "isMeta") || isTrue(line, "isCompactSummary")) return std::nullopt;
    std::string_view type = line.at("type").get_string();
    if (type != "assistant" && type != "user") return std::nullopt;
    auto uuid = optString(line, "uuid");
    // A line without a non-empty uuid is dropped, because each item takes that uuid.
    if (!uuid || uuid->empty()) return std::nullopt;
    auto parent = optString(line, "parentUuid");
    bool sidechain = isTrue(line, "isSidechain");
    const auto& message = line.at("message").get_object();
    const json::value& content = message.at("content");

    if (type == "assistant") {
        std::vector<NormalizedItem> items;
        for (const auto& v : content.get_array()) {
            const auto& item = v.get_object();
            std::string_view t = item.at("type").get_string();
            NormalizedItem out;
            if (t == "text") {
                out = NormalizedItem::textual(ItemType::Text, str(item, "text"), *uuid, parent);
                out.extra = extraKeys(item, {"text"});
            } else if (t == "thinking") {
                out = NormalizedItem::textual(ItemType::Thinking, str(item, "thinking"), *uuid, parent);
                out.extra = extraKeys(item, {"thinking"});
            } else if (t == "tool_use") {
                auto input = optValue(item, "input");
                std::optional<std::string> description;
                // The description comes from input.description, and only when input is an object
                // and that field is a string.
                if (input && input->is_object()) description = optString(input->get_object(), "description");
                out = NormalizedItem::toolCall(str(item, "id"), str(item, "name"), std::move(input), std::move(description), *uuid, parent);
                out.extra = extraKeys(item, {"id", "name", "input"});
            } else {
                // Other item types, including tool_result and tool-call-result items rewritten
                // into it, are dropped from assistant lines.
                continue;
            }
            items.push_back(std::move(out));
        }
        NormalizedMessage m = b.agent(std::move(items), sidechain);
        // Copied with its own storage, keeping every usage key, including those not declared.
        if (const json::value* usage = field(message, "usage")) m.usage = json::object(usage->get_object(), json::storage_ptr());
        return m;
    }

    // A user line.
    if (content.is_string()) {
        // Plain-string user content drops the record's meta.
        Builder plain{b.id, b.localId, b.createdAt, std::nullopt};
        // Sidechain text becomes a single Sidechain item in an agent message rather than a user
        // message.
        if (sidechain) {
            NormalizedItem it;
            it.type = ItemType::Sidechain;
            it.uuid = *uuid;
            it.text = std::string(content.get_string());
            return plain.agent({std::move(it)}, true);
        }
        return plain.user(std::string(content.get_string()));
    }
    const json::value* toolUseResult = line.if_contains("toolUseResult");
    // A truthy toolUseResult replaces the content of every tool_result on the line. A value of ""
    // or 0 is ignored.
    bool useLineResult = toolUseResult && truthy(*toolUseResult);
    std::vector<NormalizedItem> items;
    for (const auto& v : content.get_array()) {
        const auto& item = v.get_object();
        if (item.at("type").get_string() != "tool_result") continue;
        std::optional<json::value> result;
        const json::value& c = item.at("content");
        if (useLineResult) {
            result = owned(*toolUseResult);
        } else if (c.is_string()) {
            result = owned(c);
        } else if (!c.get_array().empty()) {
            // For array content only the first element's text is kept; an empty array leaves the
            // content unset.
            result = owned(c.get_array()[0].get_object().at("text"));
        }
        NormalizedItem out = NormalizedItem::toolResult(str(item, "tool_use_id"), std::move(result), isTrue(item, "is_error"), *uuid, parent);
        if (const json::value* p = field(item, "permissions")) {
            const auto& q = p->get_object();
            ResultPermissions perm;
            // The permissions schema requires a numeric date, so the conversion has a value.
            perm.date = *s::toNumber(q.at("date"));
            perm.result = str(q, "result");
            perm.mode = optString(q, "mode");
            perm.decision = optString(q, "decision");
            if (const json::value* tools = field(q, "allowedTools")) perm.allowedTools = stringsOf(*tools);
            out.permissions = std::move(perm);
        }
        out.extra = extraKeys(item, {"tool_use_id", "content", "is_error", "permissions"});
        items.push_back(std::move(out));
    }
    // Array content with no tool_result items still yields an agent message, with no items.
    return b.agent(std::move(items), sidechain);
}

std::optional<NormalizedMessage> fromEnvelope(const Builder& outer, const json::object& env, bool protocolSend) {
    // The envelope's own id and time replace the record's; localId and meta carry over.
    Builder b{env.at("id").get_string(), outer.localId, *s::toNumber(env.at("time")), outer.meta};
    std::string_view role = env.at("role").get_string();
    auto turn = optString(env, "turn");
    // Agent envelopes without a non-empty turn give no message.
    if (role == "agent" && (!turn || turn->empty())) return std::nullopt;
    const auto& ev = env.at("ev").get_object();
    std::string_view t = ev.at("t").get_string();
    // Lifecycle markers give no message, and turn-end becomes a default AgentEvent that keeps
    // meta.
    if (t == "turn-start" || t == "start" || t == "stop") return std::nullopt;
    if (t == "turn-end") return b.eventMessage(AgentEvent{}, true);

    auto subagent = optString(env, "subagent");
    // A subagent marks the message as sidechain, and its id becomes each item's parent.
    bool sidechain = subagent.has_value();
    std::string uuid(b.id);
    auto agent = [&](NormalizedItem item) { return b.agent({std::move(item)}, sidechain); };

    if (t == "service") return agent(NormalizedItem::textual(ItemType::Text, str(ev, "text"), uuid, subagent));
    if (t == "text") {
        if (role == "user") {
            // Envelope user text is shown only with protocol send on. normalizeRawMessage drops
            // plain user records in that same case, so exactly one of the two forms appears.
            if (!protocolSend) return std::nullopt;
            return b.user(str(ev, "text"));
        }
        return agent(NormalizedItem::textual(isTrue(ev, "thinking") ? ItemType::Thinking : ItemType::Text, str(ev, "text"), uuid, subagent));
    }
    if (t == "tool-call-start")
        return agent(NormalizedItem::toolCall(str(ev, "call"), nameOrUnknown(ev, "name"), owned(ev.at("args")), str(ev, "description"), uuid,
                              subagent));
    // The end of a call gives a result with null content and no error.
    if (t == "tool-call-end") return agent(NormalizedItem::toolResult(str(ev, "call"), json::value(nullptr), false, uuid, subagent));
    // "file"
    json::object input{{"ref", ev.at("ref")}, {"name", ev.at("name")}, {"size", ev.at("size")}};
    std::string description;
    if (const json::value* image = field(ev, "image")) {
        const auto& img = image->get_object();
        input["image"] = json::object{{"width", img.at("width")}, {"height", img.at("height")}, {"thumbhash", img.at("thumbhash")}};
        // Width and height are formatted with formatNumber and joined by "x" after the file name.
        description = "Attached image: " + str(ev, "name") + " (" + s::formatNumber(*s::toNumber(img.at("width"))) + "x" +
                      s::formatNumber(*s::toNumber(img.at("height"))) + ")";
    } else {
        description = "Attached file: " + str(ev, "name");
    }
    // The envelope id serves as both the call id and the uuid.
    return agent(NormalizedItem::toolCall(uuid, "file", json::value(std::move(input)), std::move(description), uuid, subagent));
}

std::optional<NormalizedMessage> fromCodexLike(const Builder& b, const json::object& data, bool acp) {
    std::string_view type = data.at("type").get_string();
    std::string argId(b.id);
    // Reasoning is shown as plain Text here; only acp's "thinking" type becomes Thinking.
    if (type == "message" || type == "reasoning")
        return b.agent({NormalizedItem::textual(ItemType::Text, str(data, "message"), argId, std::nullopt)});
    // Tool items take data's own id as uuid, while text items take the record id.
    if (type == "tool-call")
        return b.agent({NormalizedItem::toolCall(str(data, "callId"), nameOrUnknown(data, "name"), optValue(data, "input"), std::nullopt,
                                 str(data, "id"), std::nullopt)});
    if (type == "tool-call-result" || type == "tool-result") {
        // Only acp's tool-result carries isError; a tool-call-result is never an error.
        bool isError = type == "tool-result" && isTrue(data, "isError");
        return b.agent({NormalizedItem::toolResult(str(data, "callId"), optValue(data, "output"), isError, str(data, "id"), std::nullopt)});
    }
    // Codex records stop here, because the remaining types exist only in the acp schema.
    if (!acp) return std::nullopt;
    if (type == "thinking") return b.agent({NormalizedItem::textual(ItemType::Thinking, str(data, "text"), argId, std::nullopt)});
    if (type == "file-edit") {
        json::object input;
        // Copies only the keys that are present, in this fixed order.
        for (std::string_view key : {"filePath", "description", "diff", "oldContent", "newContent"})
            if (const json::value* v = data.if_contains(key)) input.emplace(key, *v);
        return b.agent({NormalizedItem::toolCall(str(data, "id"), "file-edit", json::value(std::move(input)), str(data, "description"),
                                 str(data, "id"), std::nullopt)});
    }
    if (type == "terminal-output")
        return b.agent({NormalizedItem::toolResult(str(data, "callId"), owned(data.at("data")), false, argId, std::nullopt)});
    if (type == "permission-request") {
        const json::value* options = field(data, "options");
        return b.agent({NormalizedItem::toolCall(str(data, "permissionId"), str(data, "toolName"),
                                 options ? owned(*options) : json::value(json::object{}), str(data, "description"), argId,
                                 std::nullopt)});
    }
    return std::nullopt;  // task markers and token counts carry nothing to show
}

}  // namespace

const schema::Schema& rawRecordSchema() { return schemas().record; }
const schema::Schema& messageMetaSchema() { return schemas().meta; }
const schema::Schema& agentEventSchema() { return schemas().event; }

bool sessionProtocolSendEnabled() {
    // Read on every call, so a change to the variable takes effect on the next normalisation.
    const char* v = std::getenv("ENABLE_SESSION_PROTOCOL_SEND");
    if (!v) return false;
    std::string lower(v);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Compared without regard to case: "TRUE", "Yes" and "1" enable it, while any other value,
    // such as "on", leaves it off.
    return lower == "1" || lower == "true" || lower == "yes";
}

std::optional<AgentEvent> parseAgentEvent(const json::value& v) {
    if (!v.is_object()) return std::nullopt;
    const auto& o = v.get_object();
    const json::value* type = o.if_contains("type");
    // A missing or non-string type, or an unknown one, gives nullopt. The per-type fields are read
    // as the event schema requires them.
    if (!type || !type->is_string()) return std::nullopt;
    std::string_view t = type->get_string();
    AgentEvent e;
    if (t == "switch") {
        e.type = AgentEvent::Type::Switch;
        e.mode = str(o, "mode");
    } else if (t == "message") {
        e.type = AgentEvent::Type::Message;
        e.message = str(o, "message");
    } else if (t == "limit-reached") {
        e.type = AgentEvent::Type::LimitReached;
        e.endsAt = *s::toNumber(o.at("endsAt"));
    } else if (t == "ready") {
        e.type = AgentEvent::Type::Ready;
    } else {
        return std::nullopt;
    }
    return e;
}

std::optional<NormalizedMessage> normalizeRawMessage(std::string_view id, std::optional<std::string> localId,
                                                     double createdAt, const json::value& raw,
                                                     const NormalizeOptions& options) {
    // Runs before the check, because the schema accepts only the rewritten forms.
    std::optional<json::value> rewritten = rewrite(raw);
    const json::value& record = rewritten ? *rewritten : raw;
    // Checked in place: everything below reads declared fields only, and the
    // objects whose other keys travel on (items, usage) keep them in the cleaned
    // form as well. Only `meta` is passed on whole, so it alone is cleaned.
    if (!schemas().record.check(record)) return std::nullopt;

    const auto& rec = record.get_object();
    std::optional<json::object> meta;
    if (const json::value* m = rec.if_contains("meta")) {
        auto cleaned = schemas().meta.parse(*m);
        // meta is replaced by the schema's parsed copy; everything else is read from the checked
        // record.
        meta = std::move(cleaned->as_object());
    }
    Builder b{id, localId, createdAt, std::move(meta)};
    std::string_view role = rec.at("role").get_string();
    const auto& content = rec.at("content").get_object();

    if (role == "user") {
        // With protocol send on, plain user records give way to the user text carried in
        // envelopes.
        if (options.sessionProtocolSend) return std::nullopt;
        return b.user(str(content, "text"));
    }
    // Session content holds the envelope under data, in the wrapped form produced by rewrite.
    if (role == "session") return fromEnvelope(b, content.at("data").get_object(), options.sessionProtocolSend);

    std::string_view type = content.at("type").get_string();
    const json::value& data = content.at("data");
    if (type == "output") return fromOutputLine(b, data.get_object());
    if (type == "event") {
        auto event = parseAgentEvent(data);
        if (!event) return std::nullopt;
        return b.eventMessage(std::move(*event), false);
    }
    if (type == "codex") return fromCodexLike(b, data.get_object(), false);
    if (type == "acp") return fromCodexLike(b, data.get_object(), true);
    // The one remaining agent content type the schema allows is "session".
    return fromEnvelope(b, data.get_object(), options.sessionProtocolSend);  // agent "session"
}

std::optional<NormalizedMessage> normalizeRawMessage(std::string_view id, std::optional<std::string> localId,
                                                     double createdAt, const json::value& raw) {
    // Reads the environment on each call; normalizeMessages reads it once per batch.
    return normalizeRawMessage(id, std::move(localId), createdAt, raw, NormalizeOptions{sessionProtocolSendEnabled()});
}

std::vector<NormalizedMessage> normalizeMessages(std::span<const crypto::DecryptedMessage> records) {
    const NormalizeOptions options{sessionProtocolSendEnabled()};
    std::vector<NormalizedMessage> out;
    out.reserve(records.size());
    for (const auto& d : records) {
        // Records without content are skipped, and so are records that normalise to nothing, so
        // the output can be shorter than the input.
        if (!d.content) continue;
        if (auto n = normalizeRawMessage(d.id, d.localId, static_cast<double>(d.createdAt), *d.content, options))
            out.push_back(std::move(*n));
    }
    return out;
}

// ---- construction and wire form ----

NormalizedItem NormalizedItem::textual(ItemType type, std::string text, std::string uuid, std::optional<std::string> parent) {
    NormalizedItem it;
    it.type = type;
    it.text = std::move(text);
    it.uuid = std::move(uuid);
    it.parentUUID = std::move(parent);
    return it;
}

NormalizedItem NormalizedItem::toolCall(std::string callId, std::string name, std::optional<json::value> input,
                                        std::optional<std::string> description, std::string uuid,
                                        std::optional<std::string> parent) {
    // Built on textual with empty text, so uuid and parent are set the same way for every item
    // kind.
    NormalizedItem it = textual(ItemType::ToolCall, {}, std::move(uuid), std::move(parent));
    it.id = std::move(callId);
    it.name = std::move(name);
    it.input = std::move(input);
    it.description = std::move(description);
    return it;
}

NormalizedItem NormalizedItem::toolResult(std::string toolUseId, std::optional<json::value> content, bool isError,
                                          std::string uuid, std::optional<std::string> parent) {
    NormalizedItem it = textual(ItemType::ToolResult, {}, std::move(uuid), std::move(parent));
    it.toolUseId = std::move(toolUseId);
    it.content = std::move(content);
    it.isError = isError;
    return it;
}

// Expects an array of strings that has already been validated; get_array and get_string do not
// check.
std::vector<std::string> stringsOf(const json::value& validated) {
    std::vector<std::string> out;
    for (const auto& v : validated.get_array()) out.emplace_back(v.get_string());
    return out;
}

json::object AgentEvent::toJson() const {
    switch (type) {
        case Type::Switch: return {{"type", "switch"}, {"mode", mode}};
        case Type::Message: return {{"type", "message"}, {"message", message}};
        case Type::LimitReached: return {{"type", "limit-reached"}, {"endsAt", s::jsonNumber(endsAt)}};
        case Type::Ready: break;
    }
    // Ready, and any value outside the enumerators, serialize as ready.
    return {{"type", "ready"}};
}

json::object toJson(const NormalizedItem& it) {
    // Starts from extra, so the declared fields written below overwrite any extra key with the
    // same name.
    json::object o = it.extra;
    auto parent = [&] { return it.parentUUID ? json::value(*it.parentUUID) : json::value(nullptr); };
    switch (it.type) {
        case ItemType::Text:
            o["type"] = "text";
            o["text"] = it.text;
            break;
        case ItemType::Thinking:
            o["type"] = "thinking";
            o["thinking"] = it.text;
            break;
        case ItemType::ToolCall:
            // The wire names "tool-call" and "tool-result" differ from the input forms tool_use
            // and tool_result.
            o["type"] = "tool-call";
            o["id"] = it.id;
            o["name"] = it.name;
            if (it.input) o["input"] = *it.input;
            // A missing description is written as null rather than left out.
            o["description"] = it.description ? json::value(*it.description) : json::value(nullptr);
            break;
        case ItemType::ToolResult:
            o["type"] = "tool-result";
            o["tool_use_id"] = it.toolUseId;
            if (it.content) o["content"] = *it.content;
            o["is_error"] = it.isError;
            if (it.permissions) {
                json::object p{{"date", s::jsonNumber(it.permissions->date)}, {"result", it.permissions->result}};
                if (it.permissions->mode) p["mode"] = *it.permissions->mode;
                if (it.permissions->allowedTools) {
                    json::array a;
                    for (const auto& t : *it.permissions->allowedTools) a.emplace_back(t);
                    p["allowedTools"] = std::move(a);
                }
                if (it.permissions->decision) p["decision"] = *it.permissions->decision;
                o["permissions"] = std::move(p);
            }
            break;
        case ItemType::Sidechain:
            o["type"] = "sidechain";
            o["uuid"] = it.uuid;
            o["prompt"] = it.text;
            // Returns early, so sidechain items carry no parentUUID.
            return o;
    }
    o["uuid"] = it.uuid;
    o["parentUUID"] = parent();
    return o;
}

json::value toJson(const NormalizedMessage& m) {
    json::object o{{"id", m.id},
                   {"localId", m.localId ? json::value(*m.localId) : json::value(nullptr)},
                   {"createdAt", s::jsonNumber(m.createdAt)},
                   {"isSidechain", m.isSidechain}};
    switch (m.role) {
        case Role::User:
            o["role"] = "user";
            // User text is wrapped as a text content object, the same shape as the input record's
            // content.
            o["content"] = json::object{{"type", "text"}, {"text", m.text}};
            break;
        case Role::Agent: {
            o["role"] = "agent";
            json::array items;
            for (const auto& it : m.items) items.push_back(toJson(it));
            o["content"] = std::move(items);
            if (m.usage) o["usage"] = *m.usage;
            break;
        }
        case Role::Event:
            o["role"] = "event";
            o["content"] = m.event.toJson();
            break;
    }
    // Written last and only when present; a message built without meta has no meta key.
    if (m.meta) o["meta"] = *m.meta;
    return o;
}

}  // namespace quorvel::messages
