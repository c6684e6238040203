#include "encoding/base64.hpp"

#include <array>
#include <optional>

namespace quorvel::encoding {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::int8_t kInvalid = -1;
constexpr std::int8_t kSpace = -2;

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
    std::array<std::int8_t, 256> table{};
    for (auto& v : table) v = kInvalid;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kStandard[i])] = static_cast<std::int8_t>(i);
    // ASCII whitespace as the forgiving decoder defines it.
    for (unsigned char c : {'\t', '\n', '\f', '\r', ' '}) table[c] = kSpace;
    return table;
}
constexpr auto kDecode = makeDecodeTable();

// The value of a character already shifted into its place in a quad; bit 24
// marks characters outside the alphabet, so one OR of four lookups checks them.
constexpr std::uint32_t kBad = 1u << 24;
constexpr std::array<std::array<std::uint32_t, 256>, 4> makeQuadTables() {
    std::array<std::array<std::uint32_t, 256>, 4> tables{};
    for (int pos = 0; pos < 4; ++pos)
        for (int c = 0; c < 256; ++c)
            tables[pos][c] = kDecode[c] < 0 ? kBad : static_cast<std::uint32_t>(kDecode[c]) << (18 - 6 * pos);
    return tables;
}
constexpr auto kQuad = makeQuadTables();

[[noreturn]] void malformed() { throw EncodingError("base64: malformed input"); }

// Decodes text free of whitespace into `out`; false on any character outside the alphabet.
bool decodeStrippedInto(std::string_view text, Bytes& out) {
    if (text.size() % 4 == 0 && !text.empty() && text.back() == '=') {
        text.remove_suffix(1);
        if (text.back() == '=') text.remove_suffix(1);
    }
    if (text.size() % 4 == 1) return false;

    const std::size_t full = text.size() / 4;
    const std::size_t rest = text.size() % 4;
    out.resize(full * 3 + (rest == 0 ? 0 : rest - 1));
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::uint8_t* dst = out.data();
    // Whole quads first, then the tail.
    for (std::size_t q = 0; q < full; ++q, in += 4, dst += 3) {
        const std::uint32_t n = kQuad[0][in[0]] | kQuad[1][in[1]] | kQuad[2][in[2]] | kQuad[3][in[3]];
        if (n & kBad) return false;
        dst[0] = static_cast<std::uint8_t>(n >> 16);
        dst[1] = static_cast<std::uint8_t>(n >> 8);
        dst[2] = static_cast<std::uint8_t>(n);
    }
    // Two or three trailing characters; leftover bits are dropped unchecked.
    if (rest > 0) {
        const int a = kDecode[in[0]], b = kDecode[in[1]], c = rest == 3 ? kDecode[in[2]] : 0;
        if ((a | b | c) < 0) return false;
        const std::uint32_t n = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6);
        dst[0] = static_cast<std::uint8_t>(n >> 16);
        if (rest == 3) dst[1] = static_cast<std::uint8_t>(n >> 8);
    }
    return true;
}

// Forgiving decode of the standard alphabet. Whitespace is rare, so it is
// looked for only when the direct decode stumbles.
bool decodeStandardInto(std::string_view text, Bytes& out) {
    if (decodeStrippedInto(text, out)) return true;
    std::string stripped;
    stripped.reserve(text.size());
    for (char c : text)
        if (kDecode[static_cast<unsigned char>(c)] != kSpace) stripped.push_back(c);
    return stripped.size() != text.size() && decodeStrippedInto(stripped, out);
}

Bytes decodeStandard(std::string_view text) {
    Bytes out;
    if (!decodeStandardInto(text, out)) malformed();
    return out;
}

}  // namespace

std::string encodeBase64(std::span<const std::uint8_t> bytes, Base64Variant variant) {
    const bool url = variant == Base64Variant::Base64Url;
    const char* alphabet = url ? kUrl : kStandard;
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(alphabet[(n >> 6) & 63]);
        out.push_back(alphabet[n & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) n |= std::uint32_t{bytes[i + 1]} << 8;
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        if (rest == 2) out.push_back(alphabet[(n >> 6) & 63]);
        if (!url) out.append(rest == 1 ? "==" : "=");
    }
    return out;
}

bool decodeBase64Into(std::string_view text, Bytes& out) { return decodeStandardInto(text, out); }

Bytes decodeBase64(std::string_view text, Base64Variant variant) {
    if (variant == Base64Variant::Base64) return decodeStandard(text);
    // The URL form is mapped onto the standard one and padded back first, so a
    // text whose length leaves a remainder of 1 still fails there.
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    while (standard.size() % 4 != 0) standard.push_back('=');
    return decodeStandard(standard);
}

}  // namespace quorvel::encoding
