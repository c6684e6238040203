/*
 * Exercises the encoding layer: Base64 in standard and URL variants, hex in plain and
 * colon-separated form, lenient UTF-8 decoding and repair, NFKD normalization, compact JSON output
 * with JavaScript-style numbers, lenient JSON parsing with or without a shared JsonArena, and
 * typed field lookups on JSON objects. Most tests run a table of cases through one loop and tag
 * each failure with its input, so a broken row names itself. The two helpers convert between
 * strings and byte buffers by copying raw chars, so malformed byte sequences reach the code under
 * test untouched.
 */
#include "encoding/base64.hpp"
#include "encoding/hex.hpp"
#include "encoding/json_fields.hpp"
#include "encoding/json_text.hpp"
#include "encoding/utf8.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

using namespace quorvel::encoding;
namespace json = boost::json;

namespace {

// Copies each char of the view into a byte without any UTF-8 check, which lets tests feed
// deliberately malformed sequences.
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Inverse of bytesOf, so decoded bytes can be compared with string literals.
std::string textOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

// Each row is checked four ways: encode standard, encode URL, and decode each back. The rows show
// that the URL variant drops padding and uses '-' and '_' where standard uses '+' and '/', as in
// "Pj8+Pw==" against "Pj8-Pw". Lengths cover every remainder mod 3: one byte gives two data chars
// plus "==", four bytes six plus "==", and five bytes seven plus "=".
TEST(Base64, EncodesBothVariants) {
    struct Case {
        Bytes bytes;
        const char* standard;
        const char* url;
    };
    const Case cases[] = {
        {{}, "", ""},
        {{72}, "SA==", "SA"},
        {bytesOf("Hello"), "SGVsbG8=", "SGVsbG8"},
        {{1, 2, 3}, "AQID", "AQID"},
        {{1, 2, 3, 4}, "AQIDBA==", "AQIDBA"},
        {{1, 2, 3, 4, 5}, "AQIDBAU=", "AQIDBAU"},
        {{62, 63, 62, 63}, "Pj8+Pw==", "Pj8-Pw"},
        {{252, 253, 254, 255}, "/P3+/w==", "_P3-_w"},
        {{0, 0, 0, 0}, "AAAAAA==", "AAAAAA"},
        {{255, 255, 255, 255}, "/////w==", "_____w"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeBase64(c.bytes), c.standard);
        EXPECT_EQ(encodeBase64(c.bytes, Base64Variant::Base64Url), c.url);
        EXPECT_EQ(decodeBase64(c.standard), c.bytes) << c.standard;
        EXPECT_EQ(decodeBase64(c.url, Base64Variant::Base64Url), c.bytes) << c.url;
    }
}

TEST(Base64, EveryByteRoundTripsAndVariantsConvert) {
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    // Lengths step by 37 through 0, 37, 74 and on to 222. Because 37 leaves 1 mod 3, the run hits
    // all three padding cases. The full 256-byte buffer is checked after the loop.
    for (std::size_t len = 0; len <= all.size(); len += 37) {
        const Bytes part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(len));
        EXPECT_EQ(decodeBase64(encodeBase64(part)), part);
        const Bytes viaStandard = decodeBase64(encodeBase64(part));
        EXPECT_EQ(decodeBase64(encodeBase64(viaStandard, Base64Variant::Base64Url), Base64Variant::Base64Url), part);
    }
    EXPECT_EQ(decodeBase64(encodeBase64(all, Base64Variant::Base64Url), Base64Variant::Base64Url), all);
}

TEST(Base64, DecodesForgivingly) {
    struct Case {
        const char* text;
        Base64Variant variant;
        std::string expected;
    };
    const Case cases[] = {
        {"SGVsbG8", Base64Variant::Base64, "Hello"},             // unpadded standard text
        {" SGVs\tbG8=\r\n", Base64Variant::Base64, "Hello"},     // ASCII whitespace ignored
        {"SB==", Base64Variant::Base64, "H"},                    // leftover bits dropped unchecked
        {"SGVsbG8=", Base64Variant::Base64Url, "Hello"},         // padded text is fine in the URL variant
        {"Pj8+Pw", Base64Variant::Base64Url, std::string("\x3e\x3f\x3e\x3f")},
    };
    for (const auto& c : cases) EXPECT_EQ(textOf(decodeBase64(c.text, c.variant)), c.expected) << c.text;

    // A 32-byte key in its URL form, and 52 letters.
    const std::string key43(43, 'A');
    // 43 characters carry 258 bits. The decoder keeps the whole bytes, 32, and drops the 2 spare
    // bits, which is the unpadded URL form of a 32-byte key.
    EXPECT_EQ(decodeBase64(key43, Base64Variant::Base64Url).size(), 32u);
    // 52 characters are 13 full groups of four, so 13 × 3 = 39 bytes with nothing left over.
    EXPECT_EQ(decodeBase64(std::string(52, 'x'), Base64Variant::Base64Url).size(), 39u);
}

TEST(Base64, RejectsMalformedText) {
    // Each row breaks a different rule. A lone character cannot hold a byte. Other rows have two
    // pad signs where one fits, data after padding, too much padding, or padding alone. Then come
    // a character from neither alphabet, the URL-only '-' in standard text, a 5-character URL
    // input (remainder 1 mod 4), and non-ASCII bytes.
    const std::pair<const char*, Base64Variant> cases[] = {
        {"S", Base64Variant::Base64},          {"SGVsbG8==", Base64Variant::Base64},
        {"SA=A", Base64Variant::Base64},       {"S===", Base64Variant::Base64},
        {"====", Base64Variant::Base64},       {"SGV!", Base64Variant::Base64},
        {"SGV-", Base64Variant::Base64},       {"S", Base64Variant::Base64Url},
        {"SGVsb", Base64Variant::Base64Url},   {"SGV\xC3\xA9", Base64Variant::Base64},
    };
    // Every row must throw EncodingError; returning any value counts as a failure.
    for (const auto& [text, variant] : cases) EXPECT_THROW(decodeBase64(text, variant), EncodingError) << text;
}

// Output is upper case, and decoding takes either case. Mac format puts a colon between bytes,
// with none after the last. Empty input gives empty text in both formats.
TEST(Hex, EncodesAndDecodesBothFormats) {
    EXPECT_EQ(encodeHex(Bytes{10, 255}), "0AFF");
    EXPECT_EQ(encodeHex(Bytes{10, 255}, HexFormat::Mac), "0A:FF");
    EXPECT_EQ(encodeHex(Bytes{10, 255, 16}, HexFormat::Mac), "0A:FF:10");
    EXPECT_EQ(encodeHex(Bytes{}), "");
    EXPECT_EQ(encodeHex(Bytes{}, HexFormat::Mac), "");
    EXPECT_EQ(decodeHex("0aff"), (Bytes{10, 255}));
    EXPECT_EQ(decodeHex("0A:ff:10", HexFormat::Mac), (Bytes{10, 255, 16}));
    EXPECT_EQ(decodeHex(""), Bytes{});
}

// Messages are compared character for character through what(), so rewording them breaks this
// test. Mac input ending in a single digit reports the length message. A doubled colon in Normal
// format and a trailing space report the character message.
TEST(Hex, FailsWithTheExactTexts) {
    const std::tuple<const char*, HexFormat, const char*> cases[] = {
        {"abc", HexFormat::Normal, "hex: input string must be divisible by two"},
        {"0A:F", HexFormat::Mac, "hex: input string must be divisible by two"},
        {"GG", HexFormat::Normal, "hex: incorrect characters for decoding"},
        {"0A::FF", HexFormat::Normal, "hex: incorrect characters for decoding"},
        {"0 ", HexFormat::Normal, "hex: incorrect characters for decoding"},
    };
    for (const auto& [text, format, message] : cases) {
        try {
            decodeHex(text, format);
            // Reached only when decodeHex returned normally, which is wrong for every row.
            ADD_FAILURE() << text << " decoded";
        } catch (const EncodingError& e) {
            EXPECT_STREQ(e.what(), message) << text;
        }
    }
}

// Mixed scripts, a four-byte emoji and an accented Latin letter must pass through UTF-8 encoding,
// Base64 and back unchanged.
TEST(Utf8, TextRoundTripsThroughBase64) {
    const std::string text = "漢字かな 한국어 🎉 café";
    EXPECT_EQ(decodeUTF8(decodeBase64(encodeBase64(encodeUTF8(text)))), text);
}

TEST(Utf8, DecodesMalformedBytesLeniently) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    // Malformed stretches become U+FFFD once per maximal subpart. E2 82 is a valid start cut
    // short, so it yields one replacement. ED A0 and C0 80 fail at their first byte, so each byte
    // there is replaced on its own.
    const std::pair<Bytes, std::string> cases[] = {
        {{0xEF, 0xBB, 0xBF, 'a'}, "a"},                                  // one BOM dropped
        {{0xEF, 0xBB, 0xBF, 0xEF, 0xBB, 0xBF}, "\xEF\xBB\xBF"},          // only one
        {{0xC3}, r},                                                     // truncated at the end
        {{0xFF, 'a'}, r + "a"},                                          // never a leading byte
        {{0xE2, 0x82, 'a'}, r + "a"},                                    // maximal subpart is one U+FFFD
        {{0xF0, 0x9F, 0x98}, r},                                         // truncated emoji
        {{0xED, 0xA0, 0x80}, r + r + r},                                 // encoded surrogate
        {{0xC0, 0x80}, r + r},                                           // overlong
        {{'o', 'k', 0xC3, 0xA9}, "ok\xC3\xA9"},                          // valid stays as is
    };
    for (const auto& [bytes, expected] : cases) EXPECT_EQ(decodeUTF8(bytes), expected);
}

TEST(Utf8, EncodingRepairsUnpairedSurrogates) {
    // encodeUTF8 on UTF-16 turns a lone high or low surrogate into U+FFFD, while a proper pair
    // becomes one four-byte sequence. The string_view overload re-encodes malformed UTF-8 with the
    // same replacements, so its output passes isValidUTF8.
    EXPECT_EQ(textOf(encodeUTF8(u"a\xD800" u"b")), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(textOf(encodeUTF8(u"\xDC00")), "\xEF\xBF\xBD");
    EXPECT_EQ(textOf(encodeUTF8(u"\xD83D\xDE00")), "\xF0\x9F\x98\x80");
    EXPECT_EQ(textOf(encodeUTF8(std::string_view("a\xED\xA0\x80"))), "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_TRUE(isValidUTF8(encodeUTF8(std::string_view("\xFF\xFE"))));
}

TEST(Utf8, NormalizesToNFKD) {
    EXPECT_EQ(normalizeNFKD("\xEF\xAC\x81"), "fi");            // U+FB01 ligature
    EXPECT_EQ(normalizeNFKD("\xC3\xA9"), "e\xCC\x81");         // é decomposed
    EXPECT_EQ(normalizeNFKD("\xE2\x91\xA0"), "1");             // circled one
    EXPECT_EQ(normalizeNFKD("plain"), "plain");
}

// toCompactJson strips whitespace and formats numbers as JavaScript does. It uses exponent form
// from 1e21 upward and below 1e-6, with plain digits in between. Whole doubles such as 3.0 lose
// the fraction, negative zero prints as 0, and 1e400, too large for a double, prints as null. The
// u64 maximum keeps all its digits. Control characters are escaped, while '/', non-ASCII text and
// U+2028 are written raw.
TEST(JsonText, WritesCompactTextAsJavaScriptDoes) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({ "a" : 1, "b" : [ true, null, "x" ], "c": {} })", R"({"a":1,"b":[true,null,"x"],"c":{}})"},
        {"1.5", "1.5"},
        {"1e21", "1e+21"},
        {"1e20", "100000000000000000000"},
        {"1e-7", "1e-7"},
        {"0.000001", "0.000001"},
        {"1.2345e-7", "1.2345e-7"},
        {"-2.5e30", "-2.5e+30"},
        {"0.1", "0.1"},
        {"3.0", "3"},
        {"-0.0", "0"},
        {"1e400", "null"},
        {"-42", "-42"},
        {"18446744073709551615", "18446744073709551615"},
        {R"("\u0001\n\t\"\\/")", R"("\u0001\n\t\"\\/")"},
        {R"("é ✓ \u2028")", "\"\xC3\xA9 \xE2\x9C\x93 \xE2\x80\xA8\""},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(toCompactJson(json::parse(input)), expected) << input;

    // A string holding malformed UTF-8 is written repaired.
    EXPECT_EQ(toCompactJson(json::value(json::string("a\xFF"))), "\"a\xEF\xBF\xBD\"");
}

TEST(JsonText, ReadsPeerTextLeniently) {
    const std::string r = "\xEF\xBF\xBD";
    const std::pair<std::string, json::value> cases[] = {
        {"\xEF\xBB\xBF{\"a\":1}", json::parse(R"({"a":1})")},               // BOM
        {"[\"x\xFFy\"]", json::array{"x" + r + "y"}},                        // malformed UTF-8
        {R"(["\ud800", "\udc00x"])", json::array{r, r + "x"}},               // lone surrogate escapes
        {R"(["\ud83d\ude00"])", json::array{"\xF0\x9F\x98\x80"}},            // a real pair stays
        {R"(["\\ud800"])", json::array{"\\ud800"}},                          // not an escape
        {R"("plain")", json::value("plain")},
    };
    // Each value in an arena of its own, and all of them in one shared arena.
    JsonArena arena;
    // Every case is parsed twice, once standalone and once into the arena shared by the whole
    // loop, and both results must equal the expected value.
    for (const auto& [text, expected] : cases) {
        const auto parsed = parseJsonBytes(Bytes(text.begin(), text.end()));
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(*parsed, expected) << text;
        const auto inArena = parseJsonBytes(Bytes(text.begin(), text.end()), arena);
        ASSERT_TRUE(inArena.has_value()) << text;
        EXPECT_EQ(*inArena, expected) << text;
    }

    // Rejection is an empty optional, not an exception. The rejected inputs are empty text, an
    // unclosed brace, a trailing comma, single quotes, a comment, an unterminated array, and 600
    // levels of nesting.
    const std::string rejected[] = {"", "{", "[1,]", "{'a':1}", "// c\n1", "[\"\\ud800\"", std::string(600, '[') + std::string(600, ']')};
    for (const auto& text : rejected) {
        EXPECT_FALSE(parseJsonBytes(Bytes(text.begin(), text.end()))) << text;
        EXPECT_FALSE(parseJsonBytes(Bytes(text.begin(), text.end()), arena)) << text;
    }

    // 100 levels still parse, so the nesting limit lies between 100 and 600.
    const std::string deepEnough = std::string(100, '[') + std::string(100, ']');
    EXPECT_TRUE(parseJsonBytes(Bytes(deepEnough.begin(), deepEnough.end())));
}

// Values larger than a chunk, many small ones across chunk boundaries, and
// values kept while later ones fill new chunks.
TEST(JsonArena, HoldsValuesOfAnySizeUntilItGoes) {
    json::array big;
    // 3000 small objects holding strings of 0 to 39 chars, so allocations cross many chunk
    // boundaries.
    for (int i = 0; i < 3000; ++i) big.push_back(json::object{{"k" + std::to_string(i), std::string(static_cast<std::size_t>(i % 40), 'v')}});
    // One string three chunks long, followed by one just over a quarter chunk, forces allocations
    // larger than a chunk.
    big.emplace_back(std::string(3 * JsonArena::kChunk, 'x'));
    big.emplace_back(std::string(JsonArena::kChunk / 4 + 1, 'y'));
    const std::string text = json::serialize(big);
    JsonArena arena;
    std::vector<json::value> kept;
    // Three parses of the same text share one arena. Each result is moved into kept before the
    // next parse, so earlier values must stay intact while later ones fill new chunks.
    for (int round = 0; round < 3; ++round) {
        auto parsed = parseJsonBytes(Bytes(text.begin(), text.end()), arena);
        ASSERT_TRUE(parsed.has_value());
        kept.push_back(std::move(*parsed));
    }
    for (const auto& v : kept) EXPECT_EQ(v, big);
}

TEST(JsonFields, NumbersAreTakenOnlyWhenTheyConvertExactly) {
    const json::object o = json::parse(R"({"int":42,"neg":-7,"float":3.0,"half":2.5,"huge":1e300,"max":9007199254740991,
        "over":9007199254740992,"u64":18446744073709551615,"min":-9223372036854775808,"text":"5","flag":true,"nil":null})")
                               .as_object();
    struct Case {
        const char* key;
        std::optional<std::int64_t> whole;
        std::optional<double> number;
    };
    // wholeField gives a value only for whole numbers. 3.0 counts as 3, and 9007199254740991 (2^53
    // − 1) is accepted. 2^53, the u64 maximum and −2^63 are refused, as are 2.5 and 1e300.
    // numberField converts any numeric kind to double. Both return empty for strings, booleans,
    // null and missing keys.
    const Case cases[] = {
        {"int", 42, 42.0},          {"neg", -7, -7.0},         {"float", 3, 3.0},
        {"half", {}, 2.5},          {"huge", {}, 1e300},       {"max", 9007199254740991, 9007199254740991.0},
        {"over", {}, 9007199254740992.0}, {"u64", {}, 18446744073709551615.0}, {"min", {}, -9223372036854775808.0},
        {"text", {}, {}},           {"flag", {}, {}},          {"nil", {}, {}},
        {"absent", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wholeField(o, c.key), c.whole) << c.key;
        EXPECT_EQ(numberField(o, c.key), c.number) << c.key;
    }
    // Getters are type-strict: a number is not read as a string, boolField accepts a null object
    // pointer and answers empty, and objectField returns nullptr for a non-object field.
    EXPECT_EQ(stringField(o, "text"), "5");
    EXPECT_EQ(stringField(o, "int"), std::nullopt);
    EXPECT_EQ(boolField(o, "flag"), true);
    EXPECT_EQ(boolField(nullptr, "flag"), std::nullopt);
    EXPECT_EQ(objectField(o, "int"), nullptr);
}
