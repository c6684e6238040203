/*
 * Converts session, machine and feed-item records between JSON objects and their typed forms, and
 * turns the session-list rows into the JSON the pages get. Reading is lenient: the small helpers
 * below give a fallback for an absent or mistyped field instead of failing, and readRecord keeps
 * every key that neither the shared fields nor the caller's own key list name in `extra`. Writing
 * starts from `extra` and sets the typed fields over it, so a record read and written again still
 * carries the server fields this code does not read.
 */
#include "store/records.hpp"

#include "encoding/json_fields.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace quorvel::store {

namespace {

// A field that encoding::numberField does not yield as a number reads as `fallback`.
double numberOr(const json::object& o, std::string_view key, double fallback = 0) {
    return encoding::numberField(o, key).value_or(fallback);
}

// Sequence numbers and versions stay within 2^53; anything else reads as the fallback.
std::int64_t wholeOr(const json::object& o, std::string_view key, std::int64_t fallback = 0) {
    // Takes whatever encoding::wholeField yields; an empty result becomes `fallback`.
    return encoding::wholeField(o, key).value_or(fallback);
}

bool boolOr(const json::object& o, std::string_view key, bool fallback = false) {
    // Only a JSON bool counts: a number such as 1 or a string such as "true" reads as the
    // fallback.
    const json::value* v = o.if_contains(key);
    return v && v->is_bool() ? v->as_bool() : fallback;
}

std::optional<std::string> stringOf(const json::object& o, std::string_view key) { return encoding::stringField(o, key); }

// A present, non-null value.
std::optional<json::value> valueOf(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    // An explicit null is treated as absent, so {"metadata": null} gives std::nullopt, which
    // optionalJson writes back as null.
    if (!v || v->is_null()) return std::nullopt;
    return *v;
}

// The inverse of valueOf: an absent value is written as null, so the key is always present in the
// output.
json::value optionalJson(const std::optional<json::value>& v) { return v ? *v : json::value(nullptr); }

std::optional<messages::UsageSnapshot> usageOf(const json::object& o) {
    const json::value* v = o.if_contains("latestUsage");
    // The six numbers fall back to 0 one by one, so {"latestUsage": {"inputTokens": 5}} gives 5
    // input tokens and zero for the rest; a non-object gives no usage at all.
    if (!v || !v->is_object()) return std::nullopt;
    const auto& u = v->as_object();
    return messages::UsageSnapshot{numberOr(u, "inputTokens"),   numberOr(u, "outputTokens"),
                                   numberOr(u, "cacheCreation"), numberOr(u, "cacheRead"),
                                   numberOr(u, "contextSize"),   numberOr(u, "timestamp")};
}

// The keys readRecord maps onto ServerRecord fields; together with the subtype's own keys they are
// kept out of `extra`.
constexpr std::string_view kRecordKeys[] = {"id",     "seq",      "createdAt", "updatedAt",
                                            "active", "activeAt", "metadata",  "metadataVersion"};

void readRecord(const json::object& o, ServerRecord& r, std::initializer_list<std::string_view> ownKeys) {
    // A record without a string id gets the empty id here; nothing below rejects it.
    r.id = stringOf(o, "id").value_or("");
    r.seq = wholeOr(o, "seq");
    r.createdAt = numberOr(o, "createdAt");
    r.updatedAt = numberOr(o, "updatedAt");
    r.active = boolOr(o, "active");
    r.activeAt = numberOr(o, "activeAt");
    r.metadata = valueOf(o, "metadata");
    r.metadataVersion = wholeOr(o, "metadataVersion");
    // Each key is looked up by a linear scan of both short key lists; e.g. {"id": "a", "foo": 1}
    // puts {"foo": 1} into `extra` unchanged.
    for (const auto& member : o) {
        const std::string_view key = member.key();
        auto in = [key](const auto& keys) { return std::find(std::begin(keys), std::end(keys), key) != std::end(keys); };
        if (!in(kRecordKeys) && !in(ownKeys)) r.extra[key] = member.value();
    }
}

json::object writeRecord(const ServerRecord& r) {
    // `extra` goes in first so that the typed fields assigned next overwrite any key of the same
    // name.
    json::object o = r.extra;
    o["id"] = r.id;
    o["seq"] = r.seq;
    o["createdAt"] = r.createdAt;
    o["updatedAt"] = r.updatedAt;
    o["active"] = r.active;
    o["activeAt"] = r.activeAt;
    o["metadata"] = optionalJson(r.metadata);
    o["metadataVersion"] = r.metadataVersion;
    return o;
}

}  // namespace

bool isPermissionMode(std::string_view mode) {
    // Exact, case-sensitive match against the seven known modes; any other string, the empty one
    // included, gives false.
    for (std::string_view known : {"default", "acceptEdits", "bypassPermissions", "plan", "read-only", "safe-yolo", "yolo"})
        if (mode == known) return true;
    return false;
}

// A JSON string while active, otherwise the number `activeAt`, so pages must accept either type.
json::value Session::presence() const { return active ? json::value("online") : json::value(activeAt); }

const json::value* Session::metadataField(std::string_view name) const {
    // Null when the metadata is absent, not an object, or lacks the field.
    if (!metadata || !metadata->is_object()) return nullptr;
    return metadata->as_object().if_contains(name);
}

bool Session::hasSandbox() const {
    const json::value* sandbox = metadataField("sandbox");
    if (!sandbox || !sandbox->is_object()) return false;
    const json::value* enabled = sandbox->as_object().if_contains("enabled");
    // Only a literal true enables it; a missing "enabled", a string or a number all read as no
    // sandbox.
    return enabled && enabled->is_bool() && enabled->as_bool();
}

Session Session::fromJson(const json::object& o) {
    Session s;
    // "presence" is in the list although nothing reads it: it is derived on write, so an incoming
    // one is dropped rather than kept in `extra`.
    readRecord(o, s,
               {"agentState", "agentStateVersion", "dataEncryptionKey", "thinking", "thinkingAt", "presence", "draft",
                "permissionMode", "modelMode", "latestUsage", "todos"});
    s.agentState = valueOf(o, "agentState");
    s.agentStateVersion = wholeOr(o, "agentStateVersion");
    s.dataEncryptionKey = stringOf(o, "dataEncryptionKey");
    s.thinking = boolOr(o, "thinking");
    s.thinkingAt = numberOr(o, "thinkingAt");
    s.draft = stringOf(o, "draft");
    s.permissionMode = stringOf(o, "permissionMode");
    s.modelMode = stringOf(o, "modelMode");
    s.latestUsage = usageOf(o);
    s.todos = valueOf(o, "todos");
    return s;
}

namespace {

json::value usageJson(const messages::UsageSnapshot& u) {
    return json::object{{"inputTokens", u.inputTokens},     {"outputTokens", u.outputTokens},
                        {"cacheCreation", u.cacheCreation}, {"cacheRead", u.cacheRead},
                        {"contextSize", u.contextSize},     {"timestamp", u.timestamp}};
}

}  // namespace

json::object activityJson(const Session& s) {
    // Leaves out metadata, agent state, keys, draft and modes, so this object is smaller than
    // toJson's; usage and to-dos appear only when present.
    json::object o{{"id", s.id},         {"seq", s.seq},
                   {"updatedAt", s.updatedAt}, {"active", s.active},
                   {"activeAt", s.activeAt},   {"thinking", s.thinking},
                   {"thinkingAt", s.thinkingAt}, {"presence", s.presence()}};
    if (s.latestUsage) o["latestUsage"] = usageJson(*s.latestUsage);
    if (s.todos) o["todos"] = *s.todos;
    return o;
}

json::object toJson(const Session& s) {
    json::object o = writeRecord(s);
    o["agentState"] = optionalJson(s.agentState);
    o["agentStateVersion"] = s.agentStateVersion;
    // The key and the draft are written as null when absent, whereas modelMode, usage and to-dos
    // below are left out entirely.
    o["dataEncryptionKey"] = s.dataEncryptionKey ? json::value(*s.dataEncryptionKey) : json::value(nullptr);
    o["thinking"] = s.thinking;
    o["thinkingAt"] = s.thinkingAt;
    o["presence"] = s.presence();
    o["draft"] = s.draft ? json::value(*s.draft) : json::value(nullptr);
    // A record without a mode goes out as "default", so pages always see a string here.
    o["permissionMode"] = s.permissionMode.value_or("default");
    if (s.modelMode) o["modelMode"] = *s.modelMode;
    if (s.latestUsage) o["latestUsage"] = usageJson(*s.latestUsage);
    if (s.todos) o["todos"] = *s.todos;
    return o;
}

Machine Machine::fromJson(const json::object& o) {
    Machine m;
    // Only the two daemon keys are the machine's own; the rest follow the shared record rules.
    readRecord(o, m, {"daemonState", "daemonStateVersion"});
    m.daemonState = valueOf(o, "daemonState");
    m.daemonStateVersion = wholeOr(o, "daemonStateVersion");
    return m;
}

json::object toJson(const Machine& m) {
    json::object o = writeRecord(m);
    o["daemonState"] = optionalJson(m.daemonState);
    o["daemonStateVersion"] = m.daemonStateVersion;
    return o;
}

std::int64_t cursorCounter(std::string_view cursor) {
    // The first two characters are skipped without checking them; "ab123" gives 123, while "ab" or
    // shorter gives 0.
    if (cursor.size() <= 2) return 0;
    auto digits = cursor.substr(2);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars must consume every digit: "ab12x" and a value too large for int64 both give 0; a
    // leading '-' parses, so "ab-5" gives -5.
    if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
    return value;
}

std::optional<FeedItem> FeedItem::fromJson(const json::object& o) {
    auto id = stringOf(o, "id");
    auto cursor = stringOf(o, "cursor");
    // Both must be JSON strings; a record missing either is dropped, not filled with defaults.
    if (!id || !cursor) return std::nullopt;
    FeedItem item;
    item.id = std::move(*id);
    item.cursor = std::move(*cursor);
    // The body is copied whatever its JSON type; without one it stays the default value, which is
    // null.
    if (const json::value* body = o.if_contains("body")) item.body = *body;
    item.createdAt = numberOr(o, "createdAt");
    item.repeatKey = stringOf(o, "repeatKey");
    item.counter = cursorCounter(item.cursor);
    return item;
}

json::object toJson(const FeedItem& item) {
    return json::object{{"id", item.id},
                        {"body", item.body},
                        {"cursor", item.cursor},
                        {"createdAt", item.createdAt},
                        {"repeatKey", item.repeatKey ? json::value(*item.repeatKey) : json::value(nullptr)},
                        {"counter", item.counter}};
}

json::value toJson(const FlatListEntry& entry) {
    // A separator becomes the bare string it holds, while a session entry becomes {"sessionId":
    // id}.
    if (entry.separator) return json::value(entry.value);
    return json::object{{"sessionId", entry.value}};
}

json::value toJson(const ListViewItem& item) {
    switch (item.type) {
        case ListViewItem::Type::ActiveSessions: {
            json::array ids;
            ids.reserve(item.sessionIds.size());
            for (const auto& id : item.sessionIds) ids.emplace_back(id);
            return json::object{{"type", "active-sessions"}, {"sessionIds", std::move(ids)}};
        }
        case ListViewItem::Type::Header:
            return json::object{{"type", "header"}, {"title", item.title}};
        case ListViewItem::Type::Session:
            // The Session case falls out of the switch to the return below, which also serves any
            // Type value outside the enum.
            break;
    }
    return json::object{{"type", "session"}, {"sessionId", item.sessionId}};
}

json::array toJson(const SessionsData& data) {
    json::array out;
    out.reserve(data.size());
    // One JSON element per row, in list order.
    for (const auto& entry : data) out.emplace_back(toJson(entry));
    return out;
}

json::array toJson(const SessionListViewData& data) {
    json::array out;
    out.reserve(data.size());
    // One JSON element per row, in list order.
    for (const auto& item : data) out.emplace_back(toJson(item));
    return out;
}

}  // namespace quorvel::store
