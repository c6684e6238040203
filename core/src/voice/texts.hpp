// What the voice agent is told about the sessions, as text: one message, a
// session's history and full context, a batch of new messages, a permission
// request, the end of a turn; and the two client tools' answers. Pure.
#pragma once

#include "messages/reducer.hpp"

#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::voice {

using MessagePtr = std::shared_ptr<const messages::Message>;

// What the voice agent hears about; fixed for this build.
struct VoiceConfig {
    static constexpr bool disableToolCalls = false;
    static constexpr bool limitedToolCalls = true;   // only described tool calls, without id and input
    static constexpr bool disablePermissionRequests = false;
    static constexpr bool disableSessionStatus = true;  // online/offline notices stay quiet
    static constexpr bool disableMessages = false;
    static constexpr bool disableSessionFocus = false;
    static constexpr bool disableReadyEvents = false;
    static constexpr std::size_t maxHistoryMessages = 50;  // 0: no limit
};

// One message; empty for kinds the voice agent is not told about.
std::string messageText(const messages::Message& message, bool limitedToolCalls = VoiceConfig::limitedToolCalls);

// `newestFirst` as the store keeps it; the newest `maxHistoryMessages` of them.
std::string historyText(std::string_view sessionId, const std::vector<MessagePtr>& newestFirst);

// Heading, project path, summary and history; `metadata` may be anything.
std::string fullContextText(std::string_view sessionId, const boost::json::value* metadata,
                            const std::vector<MessagePtr>& newestFirst);

// The text opening a voice conversation about `sessionId`.
std::string activeSessionText(const std::string& fullContext);

// Oldest first; none when no message has a text.
std::optional<std::string> newMessagesText(std::string_view sessionId, std::vector<MessagePtr> messages);

std::string permissionRequestText(std::string_view sessionId, std::string_view requestId, std::string_view tool,
                                  const boost::json::value& arguments);
// A request of a session other than the voice conversation's: context only.
std::string otherSessionPermissionText(std::string_view sessionId, std::string_view tool);
std::string readyText(std::string_view sessionId);
std::string focusText(std::string_view sessionId);
std::string onlineText(std::string_view sessionId);
std::string offlineText(std::string_view sessionId);

namespace tool_results {
inline constexpr std::string_view sent = "sent [DO NOT say anything else, simply say 'sent']";
inline constexpr std::string_view invalidMessage = "error (invalid message parameter)";
inline constexpr std::string_view noActiveSession = "error (no active session)";
inline constexpr std::string_view done = "done [DO NOT say anything else, simply say 'done']";
inline constexpr std::string_view invalidDecision = "error (invalid decision parameter, expected 'allow' or 'deny')";
inline constexpr std::string_view noActiveRequest = "error (no active permission request)";
std::string failed(std::string_view decision);  // "error (failed to allow permission)"
}  // namespace tool_results

}  // namespace quorvel::voice
