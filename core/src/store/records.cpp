#include "store/records.hpp"

#include <boost/json.hpp>

#include <charconv>
#include <cmath>

namespace quorvel::store {

namespace {

std::optional<double> number(const json::value* v) {
    if (!v) return std::nullopt;
    if (v->is_int64()) return static_cast<double>(v->as_int64());
    if (v->is_uint64()) return static_cast<double>(v->as_uint64());
    if (v->is_double() && std::isfinite(v->as_double())) return v->as_double();
    return std::nullopt;
}

double numberOr(const json::object& o, std::string_view key, double fallback = 0) {
    return number(o.if_contains(key)).value_or(fallback);
}

std::int64_t wholeOr(const json::object& o, std::string_view key, std::int64_t fallback = 0) {
    auto n = number(o.if_contains(key));
    // Sequence numbers and versions stay within 2^53; anything else reads as the fallback.
    if (!n || *n != std::floor(*n) || std::fabs(*n) > 9007199254740991.0) return fallback;
    return static_cast<std::int64_t>(*n);
}

bool boolOr(const json::object& o, std::string_view key, bool fallback = false) {
    const json::value* v = o.if_contains(key);
    return v && v->is_bool() ? v->as_bool() : fallback;
}

std::optional<std::string> stringOf(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->as_string());
}

// A present, non-null value.
std::optional<json::value> valueOf(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    if (!v || v->is_null()) return std::nullopt;
    return *v;
}

json::object extraOf(const json::object& o, std::initializer_list<std::string_view> known) {
    json::object extra;
    for (const auto& [key, value] : o) {
        bool isKnown = false;
        for (auto k : known) isKnown = isKnown || key == k;
        if (!isKnown) extra[key] = value;
    }
    return extra;
}

json::value optionalJson(const std::optional<json::value>& v) { return v ? *v : json::value(nullptr); }

std::optional<messages::UsageSnapshot> usageOf(const json::object& o) {
    const json::value* v = o.if_contains("latestUsage");
    if (!v || !v->is_object()) return std::nullopt;
    const auto& u = v->as_object();
    return messages::UsageSnapshot{numberOr(u, "inputTokens"),   numberOr(u, "outputTokens"),
                                   numberOr(u, "cacheCreation"), numberOr(u, "cacheRead"),
                                   numberOr(u, "contextSize"),   numberOr(u, "timestamp")};
}

}  // namespace

bool isPermissionMode(std::string_view mode) {
    for (std::string_view known : {"default", "acceptEdits", "bypassPermissions", "plan", "read-only", "safe-yolo", "yolo"})
        if (mode == known) return true;
    return false;
}

json::value Session::presence() const { return active ? json::value("online") : json::value(activeAt); }

const json::value* Session::metadataField(std::string_view name) const {
    if (!metadata || !metadata->is_object()) return nullptr;
    return metadata->as_object().if_contains(name);
}

bool Session::hasSandbox() const {
    const json::value* sandbox = metadataField("sandbox");
    if (!sandbox || !sandbox->is_object()) return false;
    const json::value* enabled = sandbox->as_object().if_contains("enabled");
    return enabled && enabled->is_bool() && enabled->as_bool();
}

Session Session::fromJson(const json::object& o) {
    Session s;
    s.id = stringOf(o, "id").value_or("");
    s.seq = wholeOr(o, "seq");
    s.createdAt = numberOr(o, "createdAt");
    s.updatedAt = numberOr(o, "updatedAt");
    s.active = boolOr(o, "active");
    s.activeAt = numberOr(o, "activeAt");
    s.metadata = valueOf(o, "metadata");
    s.metadataVersion = wholeOr(o, "metadataVersion");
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
    s.extra = extraOf(o, {"id", "seq", "createdAt", "updatedAt", "active", "activeAt", "metadata", "metadataVersion",
                          "agentState", "agentStateVersion", "dataEncryptionKey", "thinking", "thinkingAt",
                          "presence", "draft", "permissionMode", "modelMode", "latestUsage", "todos"});
    return s;
}

json::object toJson(const Session& s) {
    json::object o = s.extra;
    o["id"] = s.id;
    o["seq"] = s.seq;
    o["createdAt"] = s.createdAt;
    o["updatedAt"] = s.updatedAt;
    o["active"] = s.active;
    o["activeAt"] = s.activeAt;
    o["metadata"] = optionalJson(s.metadata);
    o["metadataVersion"] = s.metadataVersion;
    o["agentState"] = optionalJson(s.agentState);
    o["agentStateVersion"] = s.agentStateVersion;
    o["dataEncryptionKey"] = s.dataEncryptionKey ? json::value(*s.dataEncryptionKey) : json::value(nullptr);
    o["thinking"] = s.thinking;
    o["thinkingAt"] = s.thinkingAt;
    o["presence"] = s.presence();
    o["draft"] = s.draft ? json::value(*s.draft) : json::value(nullptr);
    o["permissionMode"] = s.permissionMode.value_or("default");
    if (s.modelMode) o["modelMode"] = *s.modelMode;
    if (s.latestUsage) {
        const auto& u = *s.latestUsage;
        o["latestUsage"] = json::object{{"inputTokens", u.inputTokens},     {"outputTokens", u.outputTokens},
                                        {"cacheCreation", u.cacheCreation}, {"cacheRead", u.cacheRead},
                                        {"contextSize", u.contextSize},     {"timestamp", u.timestamp}};
    }
    if (s.todos) o["todos"] = *s.todos;
    return o;
}

Machine Machine::fromJson(const json::object& o) {
    Machine m;
    m.id = stringOf(o, "id").value_or("");
    m.seq = wholeOr(o, "seq");
    m.createdAt = numberOr(o, "createdAt");
    m.updatedAt = numberOr(o, "updatedAt");
    m.active = boolOr(o, "active");
    m.activeAt = numberOr(o, "activeAt");
    m.metadata = valueOf(o, "metadata");
    m.metadataVersion = wholeOr(o, "metadataVersion");
    m.daemonState = valueOf(o, "daemonState");
    m.daemonStateVersion = wholeOr(o, "daemonStateVersion");
    m.extra = extraOf(o, {"id", "seq", "createdAt", "updatedAt", "active", "activeAt", "metadata", "metadataVersion",
                          "daemonState", "daemonStateVersion"});
    return m;
}

json::object toJson(const Machine& m) {
    json::object o = m.extra;
    o["id"] = m.id;
    o["seq"] = m.seq;
    o["createdAt"] = m.createdAt;
    o["updatedAt"] = m.updatedAt;
    o["active"] = m.active;
    o["activeAt"] = m.activeAt;
    o["metadata"] = optionalJson(m.metadata);
    o["metadataVersion"] = m.metadataVersion;
    o["daemonState"] = optionalJson(m.daemonState);
    o["daemonStateVersion"] = m.daemonStateVersion;
    return o;
}

std::int64_t cursorCounter(std::string_view cursor) {
    if (cursor.size() <= 2) return 0;
    auto digits = cursor.substr(2);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
    return value;
}

std::optional<FeedItem> FeedItem::fromJson(const json::object& o) {
    auto id = stringOf(o, "id");
    auto cursor = stringOf(o, "cursor");
    if (!id || !cursor) return std::nullopt;
    FeedItem item;
    item.id = std::move(*id);
    item.cursor = std::move(*cursor);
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

json::array toJson(const SessionsData& data) {
    json::array out;
    out.reserve(data.size());
    for (const auto& entry : data) {
        if (entry.separator)
            out.emplace_back(entry.value);
        else
            out.emplace_back(json::object{{"sessionId", entry.value}});
    }
    return out;
}

json::array toJson(const SessionListViewData& data) {
    json::array out;
    out.reserve(data.size());
    for (const auto& item : data) {
        switch (item.type) {
            case ListViewItem::Type::ActiveSessions: {
                json::array ids;
                for (const auto& id : item.sessionIds) ids.emplace_back(id);
                out.emplace_back(json::object{{"type", "active-sessions"}, {"sessionIds", std::move(ids)}});
                break;
            }
            case ListViewItem::Type::Header:
                out.emplace_back(json::object{{"type", "header"}, {"title", item.title}});
                break;
            case ListViewItem::Type::Session:
                out.emplace_back(json::object{{"type", "session"}, {"sessionId", item.sessionId}});
                break;
        }
    }
    return out;
}

}  // namespace quorvel::store
