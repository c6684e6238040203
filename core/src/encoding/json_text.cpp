#include "encoding/json_text.hpp"

#include "encoding/utf8.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>

#include <charconv>
#include <cmath>
#include <cstring>

namespace quorvel::encoding {

namespace json = boost::json;

namespace {

void appendDouble(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += "null";
        return;
    }
    if (d == 0) {  // also -0, which JavaScript writes as 0
        out.push_back('0');
        return;
    }
    // Shortest round-trip digits, then laid out by JavaScript's Number::toString rules.
    char buf[64];
    // Scientific form with no precision gives the shortest digits that round-trip. For example
    // 1234.5 gives "1.2345e+03": digits "12345", exp10 3, k 5, n 4.
    const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const std::size_t ePos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, ePos))
        if (c != '.') digits.push_back(c);
    int exp10 = 0;
    std::string_view expText = sci.substr(ePos + 1);
    if (expText.front() == '+') expText.remove_prefix(1);
    // from_chars accepts the leading minus of a negative exponent, and the '+' was removed above.
    std::from_chars(expText.data(), expText.data() + expText.size(), exp10);
    const int k = static_cast<int>(digits.size());
    const int n = exp10 + 1;
    // A whole number up to 21 digits is padded with zeros, e.g. 1e20 gives digits "1", n 21, and
    // "1" followed by 20 zeros.
    if (k <= n && n <= 21) {
        out += digits;
        out.append(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        out.append(digits, 0, static_cast<std::size_t>(n));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(n));
    } else if (-6 < n && n <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (k > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        // The exponent is written with an explicit sign and no leading zeros, e.g. 1e21 gives
        // "1e+21".
        out.push_back(n - 1 < 0 ? '-' : '+');
        out += std::to_string(std::abs(n - 1));
    }
}

void appendString(std::string& out, std::string_view s) {
    std::string repaired;
    // When the text is not valid UTF-8, the result of encodeUTF8 is escaped in its place.
    if (!isValidUTF8(s)) {
        const Bytes bytes = encodeUTF8(s);
        repaired.assign(bytes.begin(), bytes.end());
        s = repaired;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    // run marks the start of the stretch not yet copied, so plain characters go out in one append
    // per stretch.
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Every byte from 0x20 up, including non-ASCII bytes and DEL, is copied as is.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s, run, i - run);
        run = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    out.append(s, run);
    out.push_back('"');
}

template <typename Integer>
void appendInteger(std::string& out, Integer n) {
    // 24 characters hold the 20 digits of the largest uint64 or a signed int64 with its minus
    // sign.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, res.ptr);
}

void appendValue(std::string& out, const json::value& v) {
    switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case json::kind::int64: appendInteger(out, v.get_int64()); break;
    case json::kind::uint64: appendInteger(out, v.get_uint64()); break;
    case json::kind::double_: appendDouble(out, v.get_double()); break;
    case json::kind::string: appendString(out, v.get_string()); break;
    case json::kind::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& e : v.get_array()) {
            if (!first) out.push_back(',');
            first = false;
            appendValue(out, e);
        }
        out.push_back(']');
        break;
    }
    case json::kind::object: {
        out.push_back('{');
        bool first = true;
        // Keys are written in the object's stored order, and each key goes through the same
        // escaping as a string value.
        for (const auto& e : v.get_object()) {
            if (!first) out.push_back(',');
            first = false;
            appendString(out, e.key());
            out.push_back(':');
            appendValue(out, e.value());
        }
        out.push_back('}');
        break;
    }
    }
}

// Reads exactly four hex digits. It returns -1 when fewer than four remain or one is not hex, and
// that never falls in a surrogate range.
int hex4(std::string_view s) {
    if (s.size() < 4) return -1;
    int v = 0;
    for (char c : s.substr(0, 4)) {
        v <<= 4;
        if (c >= '0' && c <= '9') v |= c - '0';
        else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
        else return -1;
    }
    return v;
}

// A JavaScript peer may write lone surrogates as \uD83D escapes, which the
// parser refuses; they are read as U+FFFD, as a JavaScript reader would show them.
std::optional<std::string> replaceLoneSurrogateEscapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool inString = false;
    bool changed = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // A quote inside a string is always preceded by a backslash, and escapes are consumed two
        // characters at a time, so only unescaped quotes flip this.
        if (c == '"') inString = !inString;
        if (!inString || c != '\\') {
            out.push_back(c);
            ++i;
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == 'u') {
            const int u = hex4(text.substr(i + 2));
            if (u >= 0xD800 && u <= 0xDBFF) {
                if (i + 12 <= text.size() && text.substr(i + 6, 2) == "\\u") {
                    const int low = hex4(text.substr(i + 8, 4));
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        out.append(text.substr(i, 12));
                        i += 12;
                        continue;
                    }
                }
                out += "\\uFFFD";
                changed = true;
                i += 6;
                continue;
            }
            if (u >= 0xDC00 && u <= 0xDFFF) {
                out += "\\uFFFD";
                changed = true;
                i += 6;
                continue;
            }
        }
        out.append(text.substr(i, 2));  // an escape never ends a string
        i += 2;
    }
    // Unchanged text yields nothing, so parseText does not parse the same failing text twice.
    if (!changed) return std::nullopt;
    return out;
}

std::optional<json::value> parseOnce(std::string_view text, const json::storage_ptr& storage) {
    // One parser per thread keeps its working stack between calls.
    static thread_local json::parser parser = [] {
        json::parse_options options;
        options.max_depth = kMaxJsonDepth;
        options.allow_invalid_utf8 = true;  // callers pass valid UTF-8 only
        return json::parser(json::storage_ptr(), options);
    }();
    // Binds this call's storage, so the released value is allocated from it.
    parser.reset(storage);
    json::error_code ec;
    parser.write(text.data(), text.size(), ec);
    if (ec) {
        // Drops the partly built value so it does not stay attached to this call's storage.
        parser.reset();
        return std::nullopt;
    }
    return parser.release();
}

std::optional<json::value> parseText(std::string_view text, const json::storage_ptr& storage) {
    if (auto v = parseOnce(text, storage)) return v;
    if (text.find("\\u") == std::string_view::npos) return std::nullopt;
    const auto fixed = replaceLoneSurrogateEscapes(text);
    if (!fixed) return std::nullopt;
    return parseOnce(*fixed, storage);
}

std::optional<json::value> parseBytes(std::span<const std::uint8_t> bytes, const json::storage_ptr& storage) {
    // Text that starts with a UTF-8 BOM or is not valid UTF-8 goes through decodeUTF8; anything
    // else is parsed in place without a copy.
    const bool bom = bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF;
    if (!bom && isValidUTF8(bytes)) return parseText({reinterpret_cast<const char*>(bytes.data()), bytes.size()}, storage);
    return parseText(decodeUTF8(bytes), storage);
}

}  // namespace

std::string toCompactJson(const json::value& value) {
    std::string out;
    appendValue(out, value);
    return out;
}

std::optional<json::value> parseJsonBytes(std::span<const std::uint8_t> bytes) {
    // Decrypted values are read, rarely changed: an arena makes building and
    // dropping them a handful of allocations instead of one per string.
    return parseBytes(bytes, json::make_shared_resource<json::monotonic_resource>(bytes.size() * 2 + 256));
}

std::optional<json::value> parseJsonBytes(std::span<const std::uint8_t> bytes, JsonArena& arena) {
    // A typed pointer: the storage knows the arena frees nothing item by item,
    // so the values skip their destructors' walks.
    return parseBytes(bytes, json::storage_ptr(&arena));
}

}  // namespace quorvel::encoding
