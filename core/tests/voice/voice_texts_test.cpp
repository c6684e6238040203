// Every text the voice agent is told and every tool answer, as tables: the voice
// agent's prompt at the service depends on these exact forms.
#include "voice/texts.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::voice;
namespace json = boost::json;
using messages::Message;

namespace {

MessagePtr text(Message::Kind kind, std::string body, double at = 0, std::string id = "m") {
    Message m;
    m.kind = kind;
    m.text = std::move(body);
    m.createdAt = at;
    m.id = std::move(id);
    return std::make_shared<const Message>(std::move(m));
}

MessagePtr tool(std::string name, std::optional<std::string> description, double at = 0) {
    Message m;
    m.kind = Message::Kind::ToolCall;
    m.id = "tu1";
    m.createdAt = at;
    messages::ToolCall t;
    t.name = std::move(name);
    t.description = std::move(description);
    t.input = json::object{{"command", "ls -la"}};
    m.tool = std::move(t);
    return std::make_shared<const Message>(std::move(m));
}

MessagePtr event(double at = 0) {
    Message m;
    m.kind = Message::Kind::AgentEvent;
    m.event = messages::AgentEvent{};
    m.createdAt = at;
    return std::make_shared<const Message>(std::move(m));
}

}  // namespace

TEST(VoiceTexts, OneMessageByKind) {
    EXPECT_EQ(messageText(*text(Message::Kind::AgentText, "Done.")), "Claude Code: \n<text>Done.</text>");
    EXPECT_EQ(messageText(*text(Message::Kind::UserText, "fix it")), "User sent message: \n<text>fix it</text>");
    EXPECT_EQ(messageText(*tool("Bash", "List files")), "Claude Code is using Bash - List files");
    EXPECT_EQ(messageText(*tool("Bash", std::nullopt)), "");
    EXPECT_EQ(messageText(*tool("Bash", std::nullopt), false),
              R"(Claude Code is using Bash (tool_use_id: tu1) with arguments: <arguments>{"command":"ls -la"}</arguments>)");
    EXPECT_EQ(messageText(*event()), "");
}

TEST(VoiceTexts, HistoryKeepsTheNewestFiftyNewestFirst) {
    std::vector<MessagePtr> newestFirst;
    for (int i = 120; i >= 1; --i) newestFirst.push_back(text(Message::Kind::AgentText, "n" + std::to_string(i), i));
    const auto history = historyText("s1", newestFirst);
    const std::string head = "History of messages in session: s1\n\n";
    ASSERT_EQ(history.rfind(head, 0), 0u);
    EXPECT_EQ(history.find("Claude Code: \n<text>n120</text>\n\nClaude Code: \n<text>n119</text>"), head.size());
    EXPECT_NE(history.find("<text>n71</text>"), std::string::npos);
    EXPECT_EQ(history.find("<text>n70</text>"), std::string::npos);

    // Only kinds without text: the heading alone.
    EXPECT_EQ(historyText("s1", {event(), tool("Read", std::nullopt)}), head);
}

TEST(VoiceTexts, FullContextWithAndWithoutSummary) {
    const std::vector<MessagePtr> msgs{text(Message::Kind::UserText, "hi")};
    const json::value meta = json::object{{"path", "/src/app"}, {"summary", json::object{{"text", "Fix login"}, {"updatedAt", 1}}}};
    EXPECT_EQ(fullContextText("s1", &meta, msgs),
              "# Session ID: s1\n\n# Project path: /src/app\n\n# Session summary:\nFix login\n\n"
              "## Session Summary\n\nFix login\n\n\n\n## Our interaction history so far\n\n\n\n"
              "History of messages in session: s1\n\nUser sent message: \n<text>hi</text>");
    EXPECT_EQ(fullContextText("s2", nullptr, {}),
              "# Session ID: s2\n\n# Project path: \n\n# Session summary:\n\n\n"
              "## Our interaction history so far\n\n\n\nHistory of messages in session: s2\n\n");
    EXPECT_EQ(activeSessionText("X"), "THIS IS AN ACTIVE SESSION: \n\nX");
}

TEST(VoiceTexts, NewMessagesOldestFirstAndNothingWithoutText) {
    auto later = text(Message::Kind::AgentText, "second", 20);
    auto earlier = text(Message::Kind::UserText, "first", 10);
    EXPECT_EQ(newMessagesText("s1", {later, event(15), earlier}),
              "New messages in session: s1\n\nUser sent message: \n<text>first</text>\n\nClaude Code: \n<text>second</text>");
    EXPECT_EQ(newMessagesText("s1", {event(), tool("Read", std::nullopt)}), std::nullopt);
}

TEST(VoiceTexts, NoticesAndToolResults) {
    const std::pair<std::string, std::string> cases[] = {
        {permissionRequestText("s1", "r1", "Bash", json::object{{"command", "rm -rf build"}}),
         "Claude Code is requesting permission to use Bash (session s1):\n<request_id>r1</request_id>\n"
         "<tool_name>Bash</tool_name>\n<tool_args>{\"command\":\"rm -rf build\"}</tool_args>"},
        {readyText("s1"),
         "Claude Code done working in session: s1. The previous message(s) are the summary of the work done. "
         "Report this to the human immediately."},
        {focusText("s1"), "Session became focused: s1"},
        {onlineText("s1"), "Session came online: s1"},
        {offlineText("s1"), "Session went offline: s1"},
        {std::string(tool_results::sent), "sent [DO NOT say anything else, simply say 'sent']"},
        {std::string(tool_results::done), "done [DO NOT say anything else, simply say 'done']"},
        {std::string(tool_results::invalidMessage), "error (invalid message parameter)"},
        {std::string(tool_results::noActiveSession), "error (no active session)"},
        {std::string(tool_results::noActiveRequest), "error (no active permission request)"},
        {std::string(tool_results::invalidDecision), "error (invalid decision parameter, expected 'allow' or 'deny')"},
        {tool_results::failed("allow"), "error (failed to allow permission)"},
        {tool_results::failed("deny"), "error (failed to deny permission)"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}
