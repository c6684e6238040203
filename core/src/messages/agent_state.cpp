/*
 * Turns a decrypted agent state JSON into AgentState, but only after the record schema accepts it.
 * From there the code reads required fields with at() and get_* without further type checks.
 * Pending and completed requests are copied in the object's iteration order, and completedIndex
 * maps each completed id to its position in the vector.
 */
#include "messages/agent_state.hpp"

#include "formats/records.hpp"
#include "messages/normalized.hpp"
#include "schema/number.hpp"

#include <boost/json.hpp>

namespace quorvel::messages {

namespace s = quorvel::schema;

std::string_view toString(PermissionStatus st) {
    switch (st) {
        case PermissionStatus::Pending: return "pending";
        case PermissionStatus::Approved: return "approved";
        case PermissionStatus::Denied: return "denied";
        case PermissionStatus::Canceled: return "canceled";
    }
    // Reached only for a value outside the enumerators.
    return "pending";
}

namespace {

const json::value* present(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    // Treats a present null the same as an absent key.
    return (v && !v->is_null()) ? v : nullptr;
}

std::optional<double> number(const json::object& o, std::string_view key) {
    const json::value* v = present(o, key);
    return v ? s::toNumber(*v) : std::nullopt;
}

std::optional<std::string> text(const json::object& o, std::string_view key) {
    const json::value* v = present(o, key);
    return v ? std::optional<std::string>(std::string(v->get_string())) : std::nullopt;
}

std::optional<json::value> arguments(const json::object& o) {
    const json::value* v = o.if_contains("arguments");
    // Unlike the other readers, a present null is kept as a JSON null rather than nullopt.
    return v ? std::optional<json::value>(*v) : std::nullopt;
}

}  // namespace

AgentState parseAgentState(const json::value& decrypted) {
    AgentState state;
    auto valid = formats::agentStateSchema().parse(decrypted);
    // Any schema failure returns the default state: no requests and controlledByUser unset.
    if (!valid) return state;
    const auto& o = valid->get_object();
    if (const json::value* c = present(o, "controlledByUser")) state.controlledByUser = c->get_bool();
    if (const json::value* reqs = present(o, "requests")) {
        for (const auto& kv : reqs->get_object()) {
            const auto& r = kv.value().get_object();
            state.requests.emplace_back(std::string(kv.key()),
                                        PendingRequest{std::string(r.at("tool").get_string()), arguments(r), number(r, "createdAt")});
        }
    }
    if (const json::value* done = present(o, "completedRequests")) {
        for (const auto& kv : done->get_object()) {
            const auto& r = kv.value().get_object();
            CompletedRequest c;
            c.tool = std::string(r.at("tool").get_string());
            c.arguments = arguments(r);
            c.createdAt = number(r, "createdAt");
            c.completedAt = number(r, "completedAt");
            std::string_view st = r.at("status").get_string();
            // Any status other than approved or denied reads as Canceled, so Pending is never
            // produced here.
            c.status = st == "approved" ? PermissionStatus::Approved
                       : st == "denied" ? PermissionStatus::Denied
                                        : PermissionStatus::Canceled;
            c.reason = text(r, "reason");
            c.mode = text(r, "mode");
            c.decision = text(r, "decision");
            if (const json::value* tools = present(r, "allowedTools")) c.allowedTools = stringsOf(*tools);
            // The index is taken before the push, so it equals the new element's position; the
            // third entry gets 2.
            state.completedIndex.emplace(std::string(kv.key()), state.completedRequests.size());
            state.completedRequests.emplace_back(std::string(kv.key()), std::move(c));
        }
    }
    return state;
}

}  // namespace quorvel::messages
