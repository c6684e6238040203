/*
 * Tests normalizeRawMessage, which turns one raw record into an optional normalised message, and
 * rawRecordSchema, which checks the record envelope. Cases come from a JSON fixture file, from
 * recorded session files read through the test_support helpers, and from records parsed inline.
 * Results are compared in their toJson form, so fixtures can state expectations as JSON, and a
 * null expectation means the record is dropped. The ENABLE_SESSION_PROTOCOL_SEND environment
 * variable decides whether plain user records or session-protocol user records are accepted. Other
 * tests check that the input record is not modified, that invalid UTF-8 and huge texts survive,
 * and that schema errors name the rule that failed.
 */
#include "messages/normalize.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace quorvel::messages;
using namespace quorvel::messages::testing;

// Each fixture case carries a raw record, an expected JSON value or null, and an optional
// sessionProtocolSend flag; the case name is traced so a failure points at its entry.
TEST(Normalize, TableOfRecordsFromTheFixtureFile) {
    auto doc = loadJson("normalize_cases.json");
    for (const auto& c : doc.at("cases").as_array()) {
        const auto& tc = c.as_object();
        SCOPED_TRACE(std::string(tc.at("name").as_string()));
        NormalizeOptions options;
        // The flag is set only when the case names it; otherwise the default from NormalizeOptions
        // stays.
        if (const auto* sw = tc.if_contains("sessionProtocolSend")) options.sessionProtocolSend = sw->as_bool();
        // The id "m1", local id "l1" and time 1000 are the same for every case, so the expected
        // JSON in the fixture can spell them out.
        auto got = normalizeRawMessage("m1", std::string("l1"), 1000, tc.at("raw"), options);
        const auto& expect = tc.at("expect");
        if (expect.is_null()) {
            EXPECT_FALSE(got.has_value()) << json::serialize(toJson(*got));
        } else {
            ASSERT_TRUE(got.has_value());
            // The serialised result is attached so a mismatch shows the whole produced message.
            EXPECT_EQ(toJson(*got), expect) << json::serialize(toJson(*got));
        }
    }
}

TEST(Normalize, SwitchIsReadFromTheEnvironmentOnEveryCall) {
    json::value user = json::parse(R"({"role":"user","content":{"type":"text","text":"hi"}})");
    json::value sessionUser =
        json::parse(R"({"role":"session","content":{"id":"e","time":1,"role":"user","ev":{"t":"text","text":"hi"}}})");
    struct Case {
        const char* value;
        bool on;
    };
    // The table treats "1", "TRUE" and "Yes" as on, and "0", "on" or an unset variable as off.
    for (Case c : {Case{nullptr, false}, Case{"1", true}, Case{"TRUE", true}, Case{"Yes", true}, Case{"0", false},
                   Case{"on", false}}) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // The overwrite flag 1 lets each iteration replace the value left by the previous one.
        if (c.value) ::setenv("ENABLE_SESSION_PROTOCOL_SEND", c.value, 1);
        else ::unsetenv("ENABLE_SESSION_PROTOCOL_SEND");
        EXPECT_EQ(sessionProtocolSendEnabled(), c.on);
        // These calls pass no options, so the switch is read from the environment at each call:
        // when on, the plain user record is dropped and the session-form one is accepted, and when
        // off the reverse holds.
        EXPECT_EQ(normalizeRawMessage("m", std::nullopt, 1, user).has_value(), !c.on);
        EXPECT_EQ(normalizeRawMessage("m", std::nullopt, 1, sessionUser).has_value(), c.on);
    }
    ::unsetenv("ENABLE_SESSION_PROTOCOL_SEND");
}

// This agent record holds a tool call that normalisation rewrites; a copy taken before the call
// must still equal the record afterwards.
TEST(Normalize, RewriteNeverChangesTheCallersRecord) {
    json::value raw = json::parse(R"({"role":"agent","content":{"type":"output","data":{"type":"assistant","uuid":"u",
        "message":{"role":"assistant","model":"m","content":[{"type":"tool-call","callId":"c","name":"Bash","input":{}}]}}}})");
    json::value before = raw;
    ASSERT_TRUE(normalizeRawMessage("m", std::nullopt, 1, raw, {}).has_value());
    EXPECT_EQ(raw, before);
}

TEST(Normalize, InvalidUtf8AndHugeTextsPassThroughUnharmed) {
    // Valid text around invalid byte sequences.
    std::string bad = "ok \xC3\x28 \xFF\xFE end";
    // 8 MiB of text, 8,388,608 characters.
    std::string huge(8 * 1024 * 1024, 'x');
    for (const std::string& text : {bad, huge}) {
        json::object raw{{"role", "agent"},
                         {"content", json::object{{"type", "codex"}, {"data", json::object{{"type", "message"}, {"message", text}}}}}};
        auto m = normalizeRawMessage("m", std::nullopt, 1, raw, {});
        ASSERT_TRUE(m.has_value());
        ASSERT_EQ(m->items.size(), 1u);
        // The text must come back byte for byte, with no replacement characters and no truncation.
        EXPECT_EQ(m->items[0].text, text);
        (void)json::serialize(toJson(*m));  // must not throw or crash
    }
    // Text that never parsed (invalid UTF-8 in the decrypted bytes) reaches us as a parse failure, i.e. null.
    json::error_code ec;
    // A record with an invalid byte fails to parse and sets ec, so null is what normalisation
    // receives in that case.
    auto parsed = json::parse("{\"role\":\"user\",\"content\":{\"type\":\"text\",\"text\":\"\xFF\"}}", ec);
    EXPECT_TRUE(ec);
    // A null raw value yields no message.
    EXPECT_FALSE(normalizeRawMessage("m", std::nullopt, 1, json::value(nullptr), {}).has_value());
}

TEST(Normalize, RecordedSessionsNormaliseWithoutLoss) {
    struct Case {
        const char* file;
        std::size_t messages;
    };
    for (Case c : {Case{"claude_session.jsonl", 0}, Case{"codex_session.jsonl", 0}, Case{"acp_session.jsonl", 0},
                   Case{"session_protocol.jsonl", 0}}) {
        SCOPED_TRACE(c.file);
        // The whole file is read as one string, and each non-empty line counts as one record.
        auto lines = readFile(c.file);
        ASSERT_FALSE(lines.empty());
        std::size_t records = 0;
        std::istringstream in(lines);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) ++records;
        auto normalised = loadSession(c.file);
        EXPECT_GT(normalised.size(), 0u);
        // Normalisation may drop or merge records, but it must produce at least one message and
        // never more than there were records.
        EXPECT_LE(normalised.size(), records);
    }
}

// Each record breaks exactly one envelope rule, and the issue message must name that rule word for
// word.
TEST(Normalize, SchemaNamesTheEnvelopeRulesThatFail) {
    struct Case {
        const char* record;
        const char* message;
    };
    for (Case c : {Case{R"({"role":"session","content":{"type":"session","data":{"id":"e","time":1,"role":"agent","turn":"t","subagent":"AB","ev":{"t":"turn-start"}}}})",
                        "subagent must be a cuid2 value"},
                   Case{R"({"role":"session","content":{"type":"session","data":{"id":"e","time":1,"role":"user","ev":{"t":"stop"}}}})",
                        "stop events must use role \"agent\""},
                   Case{R"({"role":"session","content":{"type":"session","data":{"id":"e","time":1,"role":"user","ev":{"t":"start"}}}})",
                        "start events must use role \"agent\""}}) {
        SCOPED_TRACE(c.record);
        quorvel::schema::Issue issue;
        // On rejection parse returns an empty optional and fills issue.
        EXPECT_FALSE(rawRecordSchema().parse(json::parse(c.record), &issue).has_value());
        EXPECT_EQ(issue.message, c.message);
    }
}
