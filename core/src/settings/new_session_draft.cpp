/*
 * Rebuilds an unsent new-session form from stored JSON. Each known field is kept only when it has
 * the expected type or an allowed value, and otherwise gets its fallback. Keys the draft does not
 * name are dropped, because the draft is built fresh. A value that is not an object gives nothing.
 */
#include "settings/new_session_draft.hpp"

#include <boost/json.hpp>

namespace quorvel::settings {

namespace json = boost::json;

std::optional<NewSessionDraft> newSessionDraftRead(const json::value& value, std::int64_t nowMs) {
    if (!value.is_object()) return std::nullopt;
    const auto& in = value.as_object();
    auto field = [&](std::string_view name) -> const json::value& {
        // A default json::value is null, and it is returned by reference, so it needs static
        // lifetime. A missing field therefore reads as null and fails every type test.
        static const json::value missing;
        const json::value* v = in.if_contains(name);
        return v ? *v : missing;
    };
    auto stringOr = [&](std::string_view name, json::value fallback) -> json::value {
        const json::value& v = field(name);
        return v.is_string() ? v : fallback;
    };
    // The fallback is never among the options. For example, agentType "claude" matches neither
    // "codex" nor "gemini" and still ends up "claude". For sessionType, only "worktree" survives,
    // and anything else becomes "simple".
    auto oneOf = [&](std::string_view name, std::initializer_list<std::string_view> options, std::string_view fallback) {
        const json::value& v = field(name);
        for (auto option : options)
            if (v.is_string() && v.as_string() == option) return json::value(option);
        return json::value(fallback);
    };
    NewSessionDraft draft;
    draft["input"] = stringOr("input", "");
    draft["selectedMachineId"] = stringOr("selectedMachineId", nullptr);
    draft["selectedPath"] = stringOr("selectedPath", nullptr);
    draft["agentType"] = oneOf("agentType", {"codex", "gemini"}, "claude");
    draft["permissionMode"] = stringOr("permissionMode", "default");
    draft["sessionType"] = oneOf("sessionType", {"worktree"}, "simple");
    const json::value& updatedAt = field("updatedAt");
    // Any stored number is kept, integer or floating-point. Only a missing or non-numeric value
    // takes `nowMs`.
    draft["updatedAt"] = updatedAt.is_number() ? updatedAt : json::value(nowMs);
    return draft;
}

}  // namespace quorvel::settings
