/*
 * Validates the relay's update stream, message pages and ephemeral events against cached schemas,
 * then copies the checked fields into typed structs. Each parse function runs a schema first and
 * reads only from the cleaned result, so the accessors here (text, whole, millis, versionedOf,
 * messageOf) assume that shape and call at and get_string without further checks. kKinds maps
 * update tags to UpdateKind in both directions. parseUpdateContainer keeps the update body as a
 * JSON object, and the ...Of functions later type it by kind, returning nothing when the kind
 * differs. decodeMessagesPage instead checks each message in place inside one arena.
 */
#include "formats/updates.hpp"

#include "encoding/json_fields.hpp"

#include "schema/number.hpp"

#include <boost/json.hpp>
#include <boost/json/monotonic_resource.hpp>

#include <cmath>
#include <vector>
#include <limits>

namespace quorvel::formats {

namespace s = quorvel::schema;

namespace {

bool isSafeInteger(const json::value& v) { return encoding::wholeNumber(v).has_value(); }

// Sequence numbers and versions are counters the sync engine orders and
// compares exactly, so a fraction or a value beyond exact range is refused.
s::Schema counter() { return s::number().refine(isSafeInteger, "expected a whole number"); }

// Times are taken as they come, clamped into range: a wild server time must
// not overflow the conversion.
std::int64_t millis(const json::value& v) {
    // A non-number reads as 0, and so does NaN or an infinity; fractions are cut toward zero, e.g.
    // 1712345678901.9 becomes 1712345678901 and -2.5 becomes -2.
    double n = s::toNumber(v).value_or(0);
    if (!std::isfinite(n)) return 0;
    n = std::trunc(n);
    // The bounds sit just inside the int64 limits (about 9.22e18), so every value that gets past
    // them converts without overflow; anything at or beyond them clamps, e.g. 1e20 gives the
    // maximum.
    if (n >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (n <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(n);
}

// Only after the schema checked it as a counter.
std::int64_t whole(const json::value& v) { return encoding::wholeNumber(v).value_or(0); }

// Callers use it only on fields the schema declared as strings.
std::string text(const json::value& v) { return std::string(v.get_string()); }

// Null and absent are treated alike, matching schema::nullish fields that allow either.
const json::value* present(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    return (v && !v->is_null()) ? v : nullptr;
}

// The value must be a string here; versionedNullable also lets it be null, which agentState uses.
s::Schema versioned() { return s::object({s::required("version", counter()), s::required("value", s::string())}); }
s::Schema versionedNullable() {
    return s::object({s::required("version", counter()), s::nullable("value", s::string())});
}

s::Schema relationshipStatus() { return s::enumOf({"none", "requested", "pending", "friend", "rejected"}); }

// Built anew on each call; relationship-updated embeds two copies, and userProfileSchema caches
// one.
s::Schema userProfile() {
    return s::object({
        s::required("id", s::string()),
        s::required("firstName", s::string()),
        s::nullable("lastName", s::string()),
        s::nullable("avatar", s::object({
                                  s::required("path", s::string()),
                                  s::required("url", s::string()),
                                  s::optional("width", s::number()),
                                  s::optional("height", s::number()),
                                  s::optional("thumbhash", s::string()),
                              })),
        s::required("username", s::string()),
        s::nullable("bio", s::string()),
        s::required("status", relationshipStatus()),
    });
}

// Parses with default storage; errors are reported through ec, so malformed text yields nothing
// instead of throwing.
std::optional<json::value> parseText(std::string_view text) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec) return std::nullopt;
    return v;
}

// An absent or null field gives nothing; otherwise version is always set and value only when
// present and not null, e.g. {"version":3,"value":null} gives version 3 with no value.
std::optional<VersionedValue> versionedOf(const json::object& o, std::string_view key) {
    const json::value* v = present(o, key);
    if (!v) return std::nullopt;
    const auto& vo = v->get_object();
    VersionedValue out{whole(vo.at("version")), std::nullopt};
    if (const json::value* value = present(vo, "value")) out.value = text(*value);
    return out;
}

// Types a message that already passed its schema.
ApiMessage messageOf(const json::object& o) {
    ApiMessage out;
    out.message.id = text(o.at("id"));
    // seq passed counter, so whole returns the exact integer rather than its 0 fallback.
    out.message.seq = whole(o.at("seq"));
    if (const json::value* local = present(o, "localId")) out.message.localId = text(*local);
    // content is copied into the message as the whole {t, c} object, still encrypted.
    out.message.content = o.at("content");
    // createdAt goes into the message, while updatedAt stays on the ApiMessage wrapper.
    out.message.createdAt = millis(o.at("createdAt"));
    out.updatedAt = millis(o.at("updatedAt"));
    return out;
}

// The single table behind both toString and the tag lookup in parseUpdateContainer; the names
// match the "t" tags of apiUpdateSchema.
constexpr std::pair<UpdateKind, std::string_view> kKinds[] = {
    {UpdateKind::NewMessage, "new-message"},
    {UpdateKind::NewSession, "new-session"},
    {UpdateKind::DeleteSession, "delete-session"},
    {UpdateKind::UpdateSession, "update-session"},
    {UpdateKind::UpdateAccount, "update-account"},
    {UpdateKind::UpdateMachine, "update-machine"},
    {UpdateKind::NewArtifact, "new-artifact"},
    {UpdateKind::UpdateArtifact, "update-artifact"},
    {UpdateKind::DeleteArtifact, "delete-artifact"},
    {UpdateKind::RelationshipUpdated, "relationship-updated"},
    {UpdateKind::NewFeedPost, "new-feed-post"},
    {UpdateKind::KvBatchUpdate, "kv-batch-update"},
};

}  // namespace

std::string_view toString(UpdateKind kind) {
    for (const auto& [k, name] : kKinds)
        if (k == kind) return name;
    // An enumerator absent from kKinds gives an empty name.
    return "";
}

const s::Schema& userProfileSchema() {
    static const s::Schema schema = userProfile();
    return schema;
}

// content must be tagged exactly "encrypted" and carry a string c; createdAt and updatedAt may be
// any numbers, later clamped by millis.
const s::Schema& apiMessageSchema() {
    static const s::Schema schema = s::object({
        s::required("id", s::string()),
        s::required("seq", counter()),
        s::nullish("localId", s::string()),
        s::required("content", s::object({s::required("t", s::literal("encrypted")), s::required("c", s::string())})),
        s::required("createdAt", s::number()),
        s::required("updatedAt", s::number()),
    });
    return schema;
}

const s::Schema& apiUpdateSchema() {
    static const s::Schema schema = [] {
        const s::Schema str = s::string();
        const s::Schema num = s::number();
        // The header and body of update-artifact each carry their own value and counter version.
        const s::Schema artifactPart = s::object({s::required("value", str), s::required("version", counter())});
        // The "t" key selects which object schema the rest of the update must match.
        return s::taggedUnion(
            "t",
            {
                {"new-message", s::object({s::required("sid", str), s::required("message", apiMessageSchema())})},
                {"new-session", s::object({s::required("id", str), s::required("createdAt", num),
                                           s::required("updatedAt", num)})},
                {"delete-session", s::object({s::required("sid", str)})},
                {"update-session", s::object({s::required("id", str), s::nullish("metadata", versioned()),
                                              s::nullish("agentState", versionedNullable())})},
                {"update-account",
                 s::object({
                     s::required("id", str),
                     s::nullish("settings", s::object({s::nullish("value", str), s::required("version", counter())})),
                     s::nullish("firstName", str),
                     s::nullish("lastName", str),
                     s::nullish("avatar", s::object({s::required("width", num), s::required("height", num),
                                                     s::required("thumbhash", str), s::required("path", str),
                                                     s::required("url", str)})),
                     s::nullish("github", s::object({s::required("id", num), s::required("login", str),
                                                     s::required("name", str), s::required("avatar_url", str),
                                                     s::optional("email", str), s::nullable("bio", str)})),
                 })},
                {"update-machine", s::object({s::required("machineId", str), s::nullish("metadata", versioned()),
                                              s::nullish("daemonState", versioned()),
                                              s::optional("active", s::boolean()), s::optional("activeAt", num)})},
                {"new-artifact", s::object({
                                     s::required("artifactId", str),
                                     s::required("header", str),
                                     s::required("headerVersion", counter()),
                                     s::optional("body", str),
                                     s::optional("bodyVersion", counter()),
                                     s::required("dataEncryptionKey", str),
                                     s::required("seq", counter()),
                                     s::required("createdAt", num),
                                     s::required("updatedAt", num),
                                 })},
                {"update-artifact", s::object({s::required("artifactId", str), s::optional("header", artifactPart),
                                               s::optional("body", artifactPart)})},
                {"delete-artifact", s::object({s::required("artifactId", str)})},
                {"relationship-updated", s::object({
                                             s::required("fromUserId", str),
                                             s::required("toUserId", str),
                                             s::required("status", relationshipStatus()),
                                             s::required("action", s::enumOf({"created", "updated", "deleted"})),
                                             s::optional("fromUser", userProfile()),
                                             s::optional("toUser", userProfile()),
                                             s::required("timestamp", num),
                                         })},
                {"new-feed-post", s::object({
                                      s::required("id", str),
                                      s::required("body", s::taggedUnion(
                                                              "kind",
                                                              {{"friend_request", s::object({s::required("uid", str)})},
                                                               {"friend_accepted", s::object({s::required("uid", str)})},
                                                               {"text", s::object({s::required("text", str)})}})),
                                      s::required("cursor", str),
                                      s::required("createdAt", num),
                                      s::nullable("repeatKey", str),
                                  })},
                {"kv-batch-update",
                 s::object({s::required("changes", s::arrayOf(s::object({s::required("key", str),
                                                                          s::nullable("value", str),
                                                                          s::required("version", counter())})))})},
            });
    }();
    return schema;
}

// The outer frame of every update: an id, a counter seq and createdAt wrap the tagged body.
const s::Schema& apiUpdateContainerSchema() {
    static const s::Schema schema = s::object({
        s::required("id", s::string()),
        s::required("seq", counter()),
        s::required("body", apiUpdateSchema()),
        s::required("createdAt", s::number()),
    });
    return schema;
}

const s::Schema& apiEphemeralUpdateSchema() {
    static const s::Schema schema = [] {
        const s::Schema str = s::string();
        const s::Schema num = s::number();
        const s::Schema flag = s::boolean();
        // Tagged by "type" rather than "t"; every field of each branch is required.
        return s::taggedUnion(
            "type",
            {
                {"activity", s::object({s::required("id", str), s::required("active", flag),
                                        s::required("activeAt", num), s::required("thinking", flag)})},
                {"usage", s::object({
                              s::required("id", str),
                              s::required("key", str),
                              s::required("timestamp", num),
                              s::required("tokens", s::object({s::required("total", num), s::required("input", num),
                                                               s::required("output", num),
                                                               s::required("cache_creation", num),
                                                               s::required("cache_read", num)})),
                              s::required("cost", s::object({s::required("total", num), s::required("input", num),
                                                             s::required("output", num)})),
                          })},
                {"machine-activity",
                 s::object({s::required("id", str), s::required("active", flag), s::required("activeAt", num)})},
            });
    }();
    return schema;
}

// Cleans a single message and hands it to messageOf; breaking apiMessageSchema gives nothing.
std::optional<ApiMessage> parseApiMessage(const json::value& value) {
    auto clean = apiMessageSchema().parse(value);
    if (!clean) return std::nullopt;
    return messageOf(clean->get_object());
}

std::optional<MessagesPage> decodeMessagesPage(std::string_view answer) {
    // The page lives in one arena: its thousand records cost a handful of
    // allocations, and the message bodies moved out of it share the arena
    // until they are decrypted.
    boost::system::error_code ec;
    // The monotonic buffer is sized from the answer's length plus 4096 bytes; the resource is
    // shared, so it lives as long as any value still using it.
    json::value body = json::parse(answer, ec, json::make_shared_resource<json::monotonic_resource>(answer.size() + 4096));
    if (ec) return std::nullopt;
    json::object* page = body.if_object();
    json::value* list = page ? page->if_contains("messages") : nullptr;
    // An answer without a messages array is rejected as a whole, unlike single bad entries below.
    if (!list || !list->is_array()) return std::nullopt;
    MessagesPage out;
    const json::value* more = page->if_contains("hasMore");
    // hasMore is true only for a boolean true; absent or any other type reads as false.
    out.hasMore = more && more->is_bool() && more->get_bool();
    out.messages.reserve(list->get_array().size());
    for (auto& v : list->get_array()) {
        // Checked in place, then only declared fields are read (or moved) out.
        if (!apiMessageSchema().check(v)) continue;
        auto& o = v.get_object();
        json::value& content = o.at("content");
        // The schema required t and c, so two keys means exactly those; any larger object is
        // rebuilt from them alone.
        if (content.get_object().size() != 2) {  // undeclared keys stay behind
            const auto& c = content.get_object();
            content = json::object{{"t", c.at("t")}, {"c", c.at("c")}};
        }
        std::optional<std::string> localId;
        // Same present rule as messageOf, so a null localId and an absent one both leave it empty.
        if (const json::value* local = present(o, "localId")) localId = text(*local);
        // Built in place: the moved body keeps the page's arena instead of being copied.
        crypto::ServerMessage m{text(o.at("id")), whole(o.at("seq")), std::move(localId), json::value(std::move(content)),
                                millis(o.at("createdAt"))};
        out.messages.push_back(std::move(m));
    }
    return out;
}

std::optional<UpdateContainer> parseUpdateContainer(const json::value& value) {
    // parse returns a cleaned copy, which is why its body can be moved out below.
    auto clean = apiUpdateContainerSchema().parse(value);
    if (!clean) return std::nullopt;
    auto& o = clean->as_object();
    UpdateContainer out;
    out.id = text(o.at("id"));
    out.seq = whole(o.at("seq"));
    out.createdAt = millis(o.at("createdAt"));
    // Moved, not copied, out of the cleaned copy, which is discarded on return.
    out.body = std::move(o.at("body").as_object());
    const std::string_view tag = out.body.at("t").get_string();
    // Linear search over kKinds; every tag the schema lists appears there.
    for (const auto& [k, name] : kKinds)
        if (name == tag) out.kind = k;
    return out;
}

// Text-level entry point: malformed JSON and a schema violation both yield nothing.
std::optional<UpdateContainer> decodeUpdateContainer(std::string_view text) {
    auto v = parseText(text);
    return v ? parseUpdateContainer(*v) : std::nullopt;
}

std::optional<EphemeralEvent> parseEphemeralUpdate(const json::value& value) {
    auto clean = apiEphemeralUpdateSchema().parse(value);
    if (!clean) return std::nullopt;
    const auto& o = clean->get_object();
    const std::string_view type = o.at("type").get_string();
    if (type == "activity")
        return ActivityEvent{text(o.at("id")), o.at("active").get_bool(), millis(o.at("activeAt")),
                             o.at("thinking").get_bool()};
    // Token and cost figures passed validation but are not carried into the event.
    if (type == "usage") return UsageEvent{text(o.at("id")), text(o.at("key")), millis(o.at("timestamp"))};
    // The schema lists only three types and the other two returned above, so this branch handles
    // machine-activity.
    return MachineActivityEvent{text(o.at("id")), o.at("active").get_bool(), millis(o.at("activeAt"))};
}

std::optional<EphemeralEvent> decodeEphemeralUpdate(std::string_view text) {
    auto v = parseText(text);
    return v ? parseEphemeralUpdate(*v) : std::nullopt;
}

// Reads from a body parseUpdateContainer already cleaned, so messageOf's unchecked accessors hold.
std::optional<NewMessageUpdate> newMessageOf(const UpdateContainer& update) {
    if (update.kind != UpdateKind::NewMessage) return std::nullopt;
    return NewMessageUpdate{text(update.body.at("sid")), messageOf(update.body.at("message").get_object())};
}

std::optional<SessionUpdate> sessionUpdateOf(const UpdateContainer& update) {
    if (update.kind != UpdateKind::UpdateSession) return std::nullopt;
    const auto& b = update.body;
    // Each versioned part is nothing when absent or null in the update.
    return SessionUpdate{text(b.at("id")), versionedOf(b, "metadata"), versionedOf(b, "agentState")};
}

// Like the other ...Of readers, a container of a different kind yields nothing.
std::optional<MachineUpdate> machineUpdateOf(const UpdateContainer& update) {
    if (update.kind != UpdateKind::UpdateMachine) return std::nullopt;
    const auto& b = update.body;
    // The two empty braces leave active and activeAt unset until the checks below.
    MachineUpdate out{text(b.at("machineId")), versionedOf(b, "metadata"), versionedOf(b, "daemonState"), {}, {}};
    // if_contains suffices: the schema made these optional, so they are never null, and active is
    // always a boolean.
    if (const json::value* a = b.if_contains("active")) out.active = a->get_bool();
    if (const json::value* at = b.if_contains("activeAt")) out.activeAt = millis(*at);
    return out;
}

}  // namespace quorvel::formats
