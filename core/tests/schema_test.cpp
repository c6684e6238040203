/*
 * Tests the JSON schema builders by feeding each parsed input both to parse, which returns a
 * cleaned copy or nothing, and to check, which validates in place, and requiring the two verdicts
 * to agree. Objects drop undeclared keys unless built with Extra::Keep, presence rules separate
 * absent, null and false, a failure anywhere rejects the whole value with a path to it, tagged
 * unions and anyOf choose a variant, and refine adds a named rule. The number helpers turn doubles
 * into JSON values and text.
 */
#include "schema/number.hpp"
#include "schema/schema.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace s = quorvel::schema;
namespace json = boost::json;

namespace {

// expect is JSON text that is parsed before comparing, so spacing in the fixtures does not matter.
struct Case {
    const char* input;
    const char* expect;  // cleaned value, or nullptr when rejected
};

// Traces each input so a failure names the case that broke, and checks parse and check against the
// same expectation.
void check(const s::Schema& schema, std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto input = json::parse(c.input);
        auto got = schema.parse(input);
        // The check in place gives the verdict of the cleaning parse.
        EXPECT_EQ(schema.check(input), c.expect != nullptr);
        if (!c.expect) {
            // gtest streams the message only on failure, which here means a value was returned, so
            // *got is dereferenced only when it exists.
            EXPECT_FALSE(got.has_value()) << json::serialize(*got);
        } else {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, json::parse(c.expect));
        }
    }
}

}  // namespace

TEST(Schema, PresenceRulesKeepAbsentNullAndFalseApart) {
    auto schema = s::object({
        s::required("r", s::boolean()),
        s::optional("o", s::boolean()),
        s::nullable("n", s::boolean()),
        s::nullish("h", s::boolean()),
    });
    // Presence rules as the cases show: r must be present and not null; o may be absent but not
    // null; n must be present but may be null; h may be absent or null. In the third case the
    // undeclared x is dropped.
    check(schema, {
                      {R"({"r":false,"n":null})", R"({"r":false,"n":null})"},
                      {R"({"r":true,"o":false,"n":false,"h":null})", R"({"r":true,"o":false,"n":false,"h":null})"},
                      {R"({"r":true,"n":null,"h":false,"x":1})", R"({"r":true,"n":null,"h":false})"},
                      {R"({"n":null})", nullptr},                  // required absent
                      {R"({"r":null,"n":null})", nullptr},         // required null
                      {R"({"r":true,"o":null,"n":null})", nullptr},  // optional must not be null
                      {R"({"r":true})", nullptr},                  // nullable must be present
                      {R"({"r":true,"n":null,"h":1})", nullptr},   // wrong type
                      {R"([])", nullptr},
                  });
    // Optional `any` takes null as a value, as it takes anything.
    check(s::object({s::optional("a", s::any())}), {{R"({"a":null})", R"({"a":null})"}, {R"({})", R"({})"}});
}

TEST(Schema, UndeclaredKeysDroppedOrKept) {
    // Without Extra::Keep the undeclared b is removed from the result, but it does not cause a
    // rejection.
    check(s::object({s::required("a", s::number())}), {{R"({"a":1,"b":2})", R"({"a":1})"}});
    // Kept extras pass through unchanged, even nested ones, while declared keys are still checked,
    // so a string a rejects the value.
    check(s::object({s::required("a", s::number())}, s::Extra::Keep),
          {{R"({"b":{"deep":[1]},"a":1})", R"({"b":{"deep":[1]},"a":1})"}, {R"({"a":"x","b":2})", nullptr}});
}

TEST(Schema, OneViolationDeepInsideRejectsTheWhole) {
    auto schema = s::object({s::required("list", s::arrayOf(s::object({s::required("id", s::string())}))),
                             s::optional("map", s::recordOf(s::enumOf({"a", "b"})))});
    check(schema, {
                      {R"({"list":[{"id":"1","x":0}],"map":{"k":"a"}})", R"({"list":[{"id":"1"}],"map":{"k":"a"}})"},
                      {R"({"list":[{"id":"1"},{"id":2}]})", nullptr},
                      {R"({"list":[],"map":{"k":"a","j":"c"}})", nullptr},
                  });
    s::Issue issue;
    // The path uses dots between keys and brackets for array positions: the second list entry
    // (index 1), key id.
    EXPECT_FALSE(schema.parse(json::parse(R"({"list":[{"id":"1"},{"id":2}]})"), &issue));
    EXPECT_EQ(issue.path, "list[1].id");
    EXPECT_EQ(issue.message, "expected string, got number");
    s::Issue inPlace;
    // check reports the same path and message as parse, without building a cleaned value.
    EXPECT_FALSE(schema.check(json::parse(R"({"list":[{"id":"1"},{"id":2}]})"), &inPlace));
    EXPECT_EQ(inPlace.path, "list[1].id");
    EXPECT_EQ(inPlace.message, issue.message);
}

TEST(Schema, TaggedUnionChoosesByTagAndRejectsUnknownTags) {
    // No variant declares t, yet t stays in the results while other undeclared keys are dropped,
    // so the tag survives cleaning.
    auto schema = s::taggedUnion("t", {{"a", s::object({s::required("x", s::number())})}, {"b", s::object({})}});
    // A matched variant still enforces its own fields; a missing tag, a numeric tag or a tag with
    // no variant rejects the value.
    check(schema, {
                      {R"({"t":"a","x":1,"y":2})", R"({"t":"a","x":1})"},
                      {R"({"t":"b","x":1})", R"({"t":"b"})"},
                      {R"({"t":"a"})", nullptr},
                      {R"({"t":"c"})", nullptr},
                      {R"({"x":1})", nullptr},
                      {R"({"t":1})", nullptr},
                  });
}

TEST(Schema, AnyOfTakesTheFirstVariantThatFits) {
    auto loose = s::object({s::required("k", s::string())}, s::Extra::Keep);
    auto strict = s::object({s::required("k", s::string())});
    // Both variants fit, so only order decides: loose first keeps extra, while strict first below
    // drops it.
    check(s::anyOf({loose, strict}), {{R"({"k":"v","extra":1})", R"({"k":"v","extra":1})"}});
    check(s::anyOf({strict, loose}), {{R"({"k":"v","extra":1})", R"({"k":"v"})"}, {R"({"k":1})", nullptr}});
    check(s::anyOf({s::string(), s::arrayOf(s::number())}), {{R"("x")", R"("x")"}, {R"([1,2])", R"([1,2])"}, {R"([true])", nullptr}});
}

TEST(Schema, RefineSeesTheCleanedValueAndNamesItsRule) {
    // A value fails only when kind is "stop" and role is not "agent"; the given text becomes the
    // issue message.
    auto schema = s::object({s::required("role", s::string()), s::required("kind", s::string())})
                      .refine([](const json::value& v) { return v.at("kind") != "stop" || v.at("role") == "agent"; },
                              "stop events must use role \"agent\"");
    check(schema, {{R"({"role":"agent","kind":"stop"})", R"({"role":"agent","kind":"stop"})"},
                   {R"({"role":"user","kind":"go"})", R"({"role":"user","kind":"go"})"},
                   {R"({"role":"user","kind":"stop"})", nullptr}});
    s::Issue issue;
    EXPECT_FALSE(schema.parse(json::parse(R"({"role":"user","kind":"stop"})"), &issue));
    EXPECT_EQ(issue.message, "stop events must use role \"agent\"");
}

TEST(Schema, NumbersAcceptEveryJsonNumberKind) {
    // Negative, unsigned 64-bit maximum and fractional numbers all pass unchanged; a numeric
    // string is rejected.
    check(s::number(), {{"1", "1"}, {"-1", "-1"}, {"18446744073709551615", "18446744073709551615"}, {"1.5", "1.5"}, {"\"1\"", nullptr}});
}

TEST(SchemaNumber, WrittenAsIntegersWhenIntegralAndShownLikeJavaScript) {
    // An integral double such as a millisecond timestamp becomes int64; a fraction stays a double,
    // and so does 1e300.
    EXPECT_TRUE(s::jsonNumber(1712345678901.0).is_int64());
    EXPECT_TRUE(s::jsonNumber(0.5).is_double());
    EXPECT_TRUE(s::jsonNumber(1e300).is_double());
    struct Case {
        double n;
        const char* text;
    };
    // Formatting follows JavaScript's number-to-string rules: 1e21 switches to exponent form, and
    // 0.1 + 0.2 prints its full shortest round-trip digits.
    for (Case c : {Case{640, "640"}, Case{-3, "-3"}, Case{0.5, "0.5"}, Case{1e21, "1e+21"}, Case{0.1 + 0.2, "0.30000000000000004"}})
        EXPECT_EQ(s::formatNumber(c.n), c.text);
}
