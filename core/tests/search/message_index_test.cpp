/*
 * Tests MessageIndex, which stores each session's messages and answers word queries. put replaces
 * a message already stored under the same id in that session. query requires every word to match
 * as a prefix, ignoring case and diacritics, and groups hits by session, each hit carrying the
 * matching line and UTF-16 spans to highlight. The helpers build text and tool-call messages and
 * render a hit with brackets around its spans, so whole results compare as plain strings. Later
 * tests cover removal, query syntax searched as text, trimming of long lines, and mergeHits
 * joining the answers of several indexes.
 */
#include "search/message_index.hpp"

#include <gtest/gtest.h>

#include <memory>

using namespace quorvel;
using namespace quorvel::search;
using messages::Message;

namespace {

Message text(std::string id, Message::Kind kind, std::string body, double at) {
    Message m;
    m.id = std::move(id);
    m.kind = kind;
    m.text = std::move(body);
    m.createdAt = at;
    return m;
}

// The searchable text of a tool call is in tool->input, such as a command or a file path; the tool
// gets the message's time as well.
Message tool(std::string id, std::string name, boost::json::value input, double at) {
    Message m;
    m.id = std::move(id);
    m.kind = Message::Kind::ToolCall;
    m.createdAt = at;
    m.tool.emplace();
    m.tool->name = std::move(name);
    m.tool->input = std::move(input);
    m.tool->createdAt = at;
    return m;
}

void put(MessageIndex& index, std::string_view session, std::initializer_list<const Message*> list) {
    index.put(session, std::vector<const Message*>(list));
}

// Decodes the UTF-8 line into UTF-16 so the hit's spans index it directly, then re-encodes it with
// brackets around each span; a line "a checkout" with span {2,10} becomes "a [checkout]".
std::string marked(const Hit& hit) {
    // The spans are UTF-16 offsets; these fixtures keep the marked lines in the BMP.
    std::u16string line;
    for (std::size_t i = 0; i < hit.line.size();) {
        unsigned char c = static_cast<unsigned char>(hit.line[i]);
        // The lead byte sets the length: below 0x80 one byte, below 0xE0 two, otherwise three; its
        // length bits are masked off before each continuation byte adds six more bits.
        std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : 3;
        char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : (c & 0x0F);
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(hit.line[i + k]) & 0x3F);
        line += static_cast<char16_t>(cp);
        i += n;
    }
    std::string out;
    std::size_t at = 0;
    // Re-encodes the UTF-16 units in [from, to) as one, two or three UTF-8 bytes depending on
    // their value.
    auto append = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            char16_t c = line[i];
            if (c < 0x80) out += static_cast<char>(c);
            else if (c < 0x800) out += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
            else out += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
        }
    };
    // Spans must come in order without overlap, since at only moves forward.
    for (auto [start, end] : hit.ranges) {
        append(at, start);
        out += '[';
        append(start, end);
        out += ']';
        at = end;
    }
    append(at, line.size());
    return out;
}

}  // namespace

TEST(MessageIndex, FindsWordsByPrefixInEveryKindOfMessageAndMarksTheMatchingLine) {
    MessageIndex index;
    Message user = text("u1", Message::Kind::UserText, "Please look at the flaky checkout test", 1);
    Message agent = text("a1", Message::Kind::AgentText, "## Plan\nThe checkout flow retries twice.\nDone.", 2);
    Message thinking = text("t1", Message::Kind::AgentText, "checkout secrets I mull over", 3);
    thinking.isThinking = true;
    Message bash = tool("b1", "Bash", boost::json::object{{"command", "npm test -- checkout.spec.ts"}}, 4);
    Message edit = tool("e1", "Edit", boost::json::object{{"file_path", "/src/café/Checkout.tsx"}}, 5);
    // The thinking message is indexed like the others, so its absence from the results must come
    // from isThinking.
    put(index, "s1", {&user, &agent, &thinking, &bash});
    put(index, "s2", {&edit});

    auto groups = index.query("checkout");
    ASSERT_EQ(groups.size(), 2u);
    std::map<std::string, std::vector<std::string>> found;
    // Hits are collected per session id, so the check does not depend on the order in which groups
    // come back.
    for (const auto& g : groups)
        for (const auto& h : g.hits) found[g.sessionId].push_back(h.messageId + ": " + marked(h));
    // Newest first within a session; the agent's thinking is not searchable.
    EXPECT_EQ(found["s1"], (std::vector<std::string>{"b1: npm test -- [checkout].spec.ts", "a1: The [checkout] flow retries twice.",
                                                     "u1: Please look at the flaky [checkout] test"}));
    EXPECT_EQ(found["s2"], (std::vector<std::string>{"e1: /src/café/[Checkout].tsx"}));

    // Several words must all match, each as a prefix; diacritics and case do not matter.
    auto both = index.query("CAFE check");
    // Only e1 has both café and a checkout prefix; CAFE matches café through case and diacritic
    // folding.
    ASSERT_EQ(both.size(), 1u);
    EXPECT_EQ(marked(both[0].hits.at(0)), "/src/[café]/[Checkout].tsx");
    // retr matches retries as a prefix; mull occurs only in the thinking message, so it finds
    // nothing.
    EXPECT_TRUE(index.query("retr").size() == 1);
    EXPECT_TRUE(index.query("mull").empty());
}

TEST(MessageIndex, ReplacesChangedMessagesAndForgetsRemovedSessions) {
    MessageIndex index;
    Message m = tool("m1", "Bash", boost::json::object{{"command", "make build"}}, 1);
    put(index, "s1", {&m});
    // The same message again, with its description now known: one document, the new text.
    m.tool->description = "Compile the release";
    // The second put under the same id in the same session replaces the first, so the size stays 1
    // and release is found.
    put(index, "s1", {&m});
    EXPECT_EQ(index.size(), 1u);
    ASSERT_EQ(index.query("release").size(), 1u);
    EXPECT_EQ(index.query("make").at(0).hits.size(), 1u);

    Message other = text("m1", Message::Kind::UserText, "make it so", 2);
    // The same id in another session is a separate document, so the size becomes 2.
    put(index, "s2", {&other});
    EXPECT_EQ(index.size(), 2u);
    // Removing s1 drops only its documents; m1 in s2 still matches make.
    index.removeSession("s1");
    auto left = index.query("make");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].sessionId, "s2");
    index.clear();
    EXPECT_TRUE(index.query("make").empty());
    EXPECT_EQ(index.size(), 0u);
}

TEST(MessageIndex, QuerySyntaxInTheInputIsSearchedAsText) {
    MessageIndex index;
    Message m = text("m1", Message::Kind::AgentText, "Use NEAR(a b) or \"quoted\" body* -- OR NOT", 1);
    Message marks = text("m2", Message::Kind::AgentText, std::string("odd \x01 control \x02 bytes"), 2);
    put(index, "s1", {&m, &marks});
    // These inputs hold operator words, quotes, wildcards, a colon prefix and a control byte; none
    // may make query throw.
    for (std::string_view q : {"NEAR(a", "\"quoted", "body*", "OR NOT", "-- :", "messages:x", "\"", "*", "^", "body\"", "\x01"}) {
        EXPECT_NO_THROW(index.query(q)) << q;
    }
    EXPECT_EQ(index.query("NEAR(a").size(), 1u);
    EXPECT_EQ(index.query("OR NOT").size(), 1u);
    // Input of spaces alone has no words and returns nothing.
    EXPECT_TRUE(index.query("   ").empty());
    auto control = index.query("control");
    ASSERT_EQ(control.size(), 1u);
    // Each control byte shows as a space in the hit line, so the words around them stay separate.
    EXPECT_EQ(marked(control[0].hits[0]), "odd   [control]   bytes");
}

TEST(MessageIndex, LongLinesKeepContextAroundTheMatchAndSpansCountUtf16) {
    MessageIndex index;
    // The match sits 300 characters in, with 600 more after it, so the returned line has to be cut
    // on both sides.
    std::string longLine = std::string(300, 'x') + " needle " + std::string(600, 'y');
    Message m = text("m1", Message::Kind::AgentText, "intro\n" + longLine, 1);
    Message emoji = text("m2", Message::Kind::AgentText, "😀😀 needle", 2);
    put(index, "s1", {&m});
    put(index, "s2", {&emoji});
    auto groups = index.query("needle");
    ASSERT_EQ(groups.size(), 2u);
    for (const auto& g : groups) {
        const Hit& hit = g.hits.at(0);
        ASSERT_EQ(hit.ranges.size(), 1u);
        if (g.sessionId == "s2") {
            // Each emoji takes two UTF-16 units, so 2×2 plus the space puts needle at 5, ending at
            // 11 after its six letters.
            EXPECT_EQ(hit.ranges[0], (std::pair<std::uint32_t, std::uint32_t>{5, 11}));  // two surrogate pairs and a space before it
        } else {
            // Where the line was cut, an ellipsis starts it, followed by part of the x run before
            // the match.
            EXPECT_TRUE(hit.line.starts_with("…x"));
            EXPECT_LT(hit.line.size(), 400u);
            EXPECT_EQ(hit.ranges[0].second - hit.ranges[0].first, 6u);
        }
    }
}

// Sessions spread over several indexes answer as one index holding them all would.
TEST(MessageIndex, AnswersOfIndexesWithDisjointSessionsMergeAsOneIndexWould) {
    // Every third message mentions deploy, 20 in all; (i×37) mod 60 scatters the times (i=1 gives
    // 137, i=2 gives 114), so merging must order hits by time, not by insertion.
    std::vector<Message> messages;
    for (int i = 0; i < 60; ++i)
        messages.push_back(text("m" + std::to_string(i), Message::Kind::AgentText,
                                i % 3 == 0 ? "deploy the preview" : "build passes", 100.0 + (i * 37) % 60));
    MessageIndex whole;
    std::vector<std::unique_ptr<MessageIndex>> shards;
    for (int i = 0; i < 3; ++i) shards.push_back(std::make_unique<MessageIndex>());
    for (int i = 0; i < 60; ++i) {
        std::string session = "s" + std::to_string(i % 7);
        put(whole, session, {&messages[static_cast<std::size_t>(i)]});
        // Session sK goes to shard K mod 3, so each session lives wholly in one shard, as the
        // merge needs.
        put(*shards[static_cast<std::size_t>(i % 7) % 3], session, {&messages[static_cast<std::size_t>(i)]});
    }
    auto flat = [](const std::vector<SessionHits>& groups) {
        std::vector<std::string> out;
        for (const auto& g : groups) {
            out.push_back("#" + g.sessionId);
            for (const auto& h : g.hits) out.push_back(h.messageId + " " + marked(h));
        }
        return out;
    };
    // Limits below and above the 20 deploy hits check that mergeHits cuts at the same point a
    // single index would.
    for (std::size_t limit : {std::size_t{5}, std::size_t{17}, std::size_t{200}}) {
        std::vector<std::vector<SessionHits>> parts;
        for (auto& shard : shards) parts.push_back(shard->query("deploy", limit));
        EXPECT_EQ(flat(mergeHits(std::move(parts), limit)), flat(whole.query("deploy", limit))) << limit;
    }
}
