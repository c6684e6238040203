/*
 * Holds the three record schemas and the validator that applies them after decryption, plus a
 * lenient reader for daemon state. Each schema is a function-local static built on first call, so
 * later calls share one instance. The validator dispatches on the payload kind and returns the
 * schema's cleaned copy, or nothing on any violation. daemonStateView reads four fields directly,
 * without a schema.
 */
#include "formats/records.hpp"

#include "schema/number.hpp"

#include <boost/json.hpp>

namespace quorvel::formats {

namespace s = quorvel::schema;

namespace {

// Shared by models, operating modes and thought levels: a list whose entries need string code and
// value, with a description that may be absent or null.
s::Schema optionEntries() {
    return s::arrayOf(s::object({s::required("code", s::string()), s::required("value", s::string()),
                                 s::nullish("description", s::string())}));
}

}  // namespace

const s::Schema& metadataSchema() {
    // Built by an immediately invoked lambda, so the short names str and num serve only this
    // initialiser.
    static const s::Schema schema = [] {
        const s::Schema str = s::string();
        const s::Schema num = s::number();
        // Only path and host are required; every other key may be absent, and only flavor, sandbox
        // and dangerouslySkipPermissions may also be null.
        return s::object({
            s::required("path", str),
            s::required("host", str),
            s::optional("version", str),
            s::optional("name", str),
            s::optional("os", str),
            s::optional("summary", s::object({s::required("text", str), s::required("updatedAt", num)})),
            s::optional("machineId", str),
            s::optional("claudeSessionId", str),
            s::optional("codexSessionId", str),
            s::optional("codexConversationId", str),
            s::optional("tools", s::arrayOf(str)),
            s::optional("slashCommands", s::arrayOf(str)),
            s::optional("homeDir", str),
            s::optional("zeltoHomeDir", str),
            s::optional("hostPid", num),
            s::optional("startedFromDaemon", s::boolean()),
            s::optional("startedBy", str),
            s::optional("lifecycleState", str),
            s::optional("lifecycleStateSince", num),
            s::optional("archivedBy", str),
            s::optional("archiveReason", str),
            s::nullish("flavor", str),
            s::nullish("sandbox", s::any()),
            s::nullish("dangerouslySkipPermissions", s::boolean()),
            s::optional("models", optionEntries()),
            s::optional("currentModelCode", str),
            s::optional("operatingModes", optionEntries()),
            s::optional("currentOperatingModeCode", str),
            s::optional("thoughtLevels", optionEntries()),
            s::optional("currentThoughtLevelCode", str),
        });
    }();
    return schema;
}

const s::Schema& agentStateSchema() {
    static const s::Schema schema = [] {
        const s::Schema str = s::string();
        const s::Schema num = s::number();
        // Every field may be absent or null; requests and completedRequests are records (recordOf)
        // whose values each must match the object schema given for them.
        return s::object({
            s::nullish("controlledByUser", s::boolean()),
            s::nullish("requests", s::recordOf(s::object({
                                       s::required("tool", str),
                                       s::optional("arguments", s::any()),
                                       s::nullish("createdAt", num),
                                   }))),
            s::nullish("completedRequests",
                       s::recordOf(s::object({
                           s::required("tool", str),
                           s::optional("arguments", s::any()),
                           s::nullish("createdAt", num),
                           s::nullish("completedAt", num),
                           s::required("status", s::enumOf({"canceled", "denied", "approved"})),
                           s::nullish("reason", str),
                           s::nullish("mode", str),
                           s::nullish("allowedTools", s::arrayOf(str)),
                           s::nullish("decision", s::enumOf({"approved", "approved_for_session", "denied", "abort"})),
                       }))),
        });
    }();
    return schema;
}

const s::Schema& machineMetadataSchema() {
    static const s::Schema schema = [] {
        const s::Schema str = s::string();
        const s::Schema num = s::number();
        // The first five keys are required, and the two enum fields accept only the listed
        // strings.
        return s::object({
            s::required("host", str),
            s::required("platform", str),
            s::required("zeltoCliVersion", str),
            s::required("zeltoHomeDir", str),
            s::required("homeDir", str),
            s::optional("username", str),
            s::optional("arch", str),
            s::optional("displayName", str),
            s::optional("daemonLastKnownStatus", s::enumOf({"running", "shutting-down"})),
            s::optional("daemonLastKnownPid", num),
            s::optional("shutdownRequestedAt", num),
            s::optional("shutdownSource", s::enumOf({"zelto-app", "zelto-cli", "os-signal", "unknown"})),
        });
    }();
    return schema;
}

crypto::PayloadValidator recordPayloadValidator() {
    // Returns the schema's cleaned result, so undeclared keys never reach the caller.
    return [](crypto::PayloadKind kind, json::value value) -> std::optional<json::value> {
        switch (kind) {
            case crypto::PayloadKind::SessionMetadata: return metadataSchema().parse(value);
            case crypto::PayloadKind::AgentState: return agentStateSchema().parse(value);
            case crypto::PayloadKind::MachineMetadata: return machineMetadataSchema().parse(value);
        }
        // Reached only for a kind value outside the three cases, which rejects the payload.
        return std::nullopt;
    };
}

DaemonStateView daemonStateView(const json::value& daemonState) {
    DaemonStateView out;
    const json::object* o = daemonState.if_object();
    // A non-object daemon state yields a view with every field absent.
    if (!o) return out;
    // Yields a number only when the key is present, schema::toNumber converts it, and it is not
    // zero, so 0 reads the same as absent.
    auto number = [&](std::string_view key) -> std::optional<double> {
        const json::value* v = o->if_contains(key);
        auto n = v ? s::toNumber(*v) : std::nullopt;
        return (n && *n != 0) ? n : std::nullopt;
    };
    // Example: {"pid":0,"httpPort":8080} gives no pid and an httpPort of 8080.
    out.pid = number("pid");
    out.httpPort = number("httpPort");
    out.startTime = number("startTime");
    // An empty string or any non-string leaves the version absent.
    if (const json::value* v = o->if_contains("startedWithCliVersion"); v && v->is_string() && !v->get_string().empty())
        out.startedWithCliVersion = std::string(v->get_string());
    return out;
}

}  // namespace quorvel::formats
