/*
 * Converts byte strings to and from hexadecimal text. The output is upper case; the input may be
 * either case. In the Mac format a colon goes between bytes on output, and on input every colon is
 * removed before the digits are paired.
 */
#include "encoding/hex.hpp"

namespace quorvel::encoding {

namespace {

// Returns -1 for any character that is not a hex digit, which decodeHex tests on both halves of a
// pair.
int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string encodeHex(std::span<const std::uint8_t> bytes, HexFormat format) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    // Three characters per byte covers the Mac form (two digits plus a colon). The normal form
    // needs only two.
    out.reserve(bytes.size() * 3);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (format == HexFormat::Mac && i > 0) out.push_back(':');
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 15]);
    }
    return out;
}

Bytes decodeHex(std::string_view text, HexFormat format) {
    std::string digits;
    // Colons are removed wherever they stand, so ":0A::FF" decodes the same as "0A:FF".
    if (format == HexFormat::Mac) {
        for (char c : text)
            if (c != ':') digits.push_back(c);
        text = digits;
    }
    // The length is checked before the characters, e.g. "0A:F" becomes "0AF" and fails here.
    if (text.size() % 2 != 0) throw EncodingError("hex: input string must be divisible by two");
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]);
        const int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) throw EncodingError("hex: incorrect characters for decoding");
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

}  // namespace quorvel::encoding
