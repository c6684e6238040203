/*
 * Builds the plain-text strings the voice agent is given about messages, session metadata and
 * session events. messageText is the one place that turns a single message into text. historyText
 * and newMessagesText call it and drop empty results, and fullContextText wraps historyText in a
 * heading block. Every function here builds its string only from its arguments and the
 * compile-time VoiceConfig switches.
 */
#include "voice/texts.hpp"

#include "encoding/json_fields.hpp"
#include "encoding/json_text.hpp"

#include <algorithm>

namespace quorvel::voice {

namespace json = boost::json;
using messages::Message;

namespace {

// Puts the separator only between parts, so an empty vector gives "" and a single part comes back
// unchanged. {"a","b"} with "\n\n" gives "a\n\nb".
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

// Turns a string_view into a std::string so it can sit in + chains that start with a string
// literal; a literal + string_view does not compile.
std::string str(std::string_view s) { return std::string(s); }

}  // namespace

// Gives an empty string for every kind the agent is not told about, and callers use that emptiness
// to drop the message. The two text kinds wrap the body in <text> tags after a speaker line.
std::string messageText(const Message& message, bool limitedToolCalls) {
    switch (message.kind) {
        case Message::Kind::AgentText: return "Claude Code: \n<text>" + message.text + "</text>";
        case Message::Kind::UserText: return "User sent message: \n<text>" + message.text + "</text>";
        case Message::Kind::ToolCall: {
            // A tool call with no tool payload is silent, and so is every tool call while tool
            // calls are disabled in VoiceConfig.
            if (VoiceConfig::disableToolCalls || !message.tool) return {};
            const auto& tool = *message.tool;
            // A described tool call is announced by name and description whatever limitedToolCalls
            // says.
            if (tool.description)
                return "Claude Code is using " + tool.name + " - " + *tool.description;
            // With the limited setting, which is the VoiceConfig default, an undescribed call is
            // dropped. Otherwise its message id and compact JSON input go into the text, and a
            // missing input is written as null.
            if (limitedToolCalls) return {};
            return "Claude Code is using " + tool.name + " (tool_use_id: " + message.id + ") with arguments: <arguments>" +
                   encoding::toCompactJson(tool.input ? *tool.input : json::value(nullptr)) + "</arguments>";
        }
        case Message::Kind::AgentEvent: return {};
    }
    // Reached only if kind holds a value outside the enumerators handled above.
    return {};
}

// Takes at most maxHistoryMessages entries from the front of newestFirst: with the limit of 50 and
// 80 messages, only the 50 newest are looked at. A limit of 0 means the whole list. Null pointers
// and empty texts still count towards the limit but add nothing. The parts stay newest first.
std::string historyText(std::string_view sessionId, const std::vector<MessagePtr>& newestFirst) {
    std::vector<std::string> parts;
    const std::size_t limit = VoiceConfig::maxHistoryMessages ? VoiceConfig::maxHistoryMessages : newestFirst.size();
    for (std::size_t i = 0; i < newestFirst.size() && i < limit; ++i) {
        if (!newestFirst[i]) continue;
        auto text = messageText(*newestFirst[i]);
        if (!text.empty()) parts.push_back(std::move(text));
    }
    // The heading is written even when no message produced text; the string then ends right after
    // the two newlines.
    return "History of messages in session: " + str(sessionId) + "\n\n" + join(parts, "\n\n");
}

std::string fullContextText(std::string_view sessionId, const json::value* metadata,
                            const std::vector<MessagePtr>& newestFirst) {
    // meta is null unless metadata is a JSON object. path and the summary fall back to empty
    // strings through value_or.
    const auto* meta = metadata ? metadata->if_object() : nullptr;
    const std::string path = encoding::stringField(meta, "path").value_or("");
    const auto summary = encoding::stringField(encoding::objectField(meta, "summary"), "text");
    std::vector<std::string> parts{"# Session ID: " + str(sessionId), "# Project path: " + path,
                                   "# Session summary:\n" + summary.value_or("")};
    // A non-empty summary appears twice: once inline after "# Session summary:" and again under
    // its own "## Session Summary" part. The empty part after it widens the gap.
    if (summary && !summary->empty()) {
        parts.push_back("## Session Summary");
        parts.push_back(*summary);
        parts.emplace_back();
    }
    parts.push_back("## Our interaction history so far");
    // This empty part makes join put four newlines between the heading and the history.
    parts.emplace_back();
    parts.push_back(historyText(sessionId, newestFirst));
    return join(parts, "\n\n");
}

std::string activeSessionText(const std::string& fullContext) { return "THIS IS AN ACTIVE SESSION: \n\n" + fullContext; }

// Takes the list by value, so it can be filtered and reordered without touching the caller's copy.
// Null entries are erased first, so the comparator can dereference every pointer. stable_sort
// keeps messages with equal createdAt in their incoming order. Gives none rather than a bare
// heading when every message renders empty.
std::optional<std::string> newMessagesText(std::string_view sessionId, std::vector<MessagePtr> list) {
    std::erase(list, nullptr);
    std::stable_sort(list.begin(), list.end(), [](const MessagePtr& a, const MessagePtr& b) { return a->createdAt < b->createdAt; });
    std::vector<std::string> parts;
    for (const auto& m : list) {
        auto text = messageText(*m);
        if (!text.empty()) parts.push_back(std::move(text));
    }
    if (parts.empty()) return std::nullopt;
    return "New messages in session: " + str(sessionId) + "\n\n" + join(parts, "\n\n");
}

std::string permissionRequestText(std::string_view sessionId, std::string_view requestId, std::string_view tool,
                                  const json::value& arguments) {
    // The tool name appears twice, once in the prose line and once inside <tool_name>. The
    // arguments go inside <tool_args> as compact JSON.
    return "Claude Code is requesting permission to use " + str(tool) + " (session " + str(sessionId) + "):\n" +
           "<request_id>" + str(requestId) + "</request_id>\n" + "<tool_name>" + str(tool) + "</tool_name>\n" +
           "<tool_args>" + encoding::toCompactJson(arguments) + "</tool_args>";
}

std::string otherSessionPermissionText(std::string_view sessionId, std::string_view tool) {
    return "Claude is requesting permission to use the " + str(tool) + " tool in session " + str(sessionId) +
           ". It can only be answered from that session's own screen.";
}

std::string readyText(std::string_view sessionId) {
    return "Claude Code done working in session: " + str(sessionId) +
           ". The previous message(s) are the summary of the work done. Report this to the human immediately.";
}

std::string focusText(std::string_view sessionId) { return "Session became focused: " + str(sessionId); }
std::string onlineText(std::string_view sessionId) { return "Session came online: " + str(sessionId); }
std::string offlineText(std::string_view sessionId) { return "Session went offline: " + str(sessionId); }

std::string tool_results::failed(std::string_view decision) {
    return "error (failed to " + str(decision) + " permission)";
}

}  // namespace quorvel::voice
