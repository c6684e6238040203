#include "encoding/base64.hpp"

#include <array>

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

[[noreturn]] void malformed() { throw EncodingError("base64: malformed input"); }

// Forgiving decode of the standard alphabet.
Bytes decodeStandard(std::string_view text) {
    std::string stripped;
    for (char c : text) {
        if (kDecode[static_cast<unsigned char>(c)] == kSpace) {
            stripped.reserve(text.size());
            for (char d : text)
                if (kDecode[static_cast<unsigned char>(d)] != kSpace) stripped.push_back(d);
            text = stripped;
            break;
        }
    }
    if (text.size() % 4 == 0 && !text.empty() && text.back() == '=') {
        text.remove_suffix(1);
        if (text.back() == '=') text.remove_suffix(1);
    }
    if (text.size() % 4 == 1) malformed();

    Bytes out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const std::int8_t v = kDecode[static_cast<unsigned char>(c)];
        if (v < 0) malformed();
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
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
