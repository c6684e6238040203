/*
 * Validates and repairs UTF-8 through one decoder, sequenceLength, which both the fast check and
 * the repairing copy use, so the sequences isValidUTF8 rejects are exactly the ones appendRepaired
 * replaces. Valid input is returned as a plain copy, and only malformed input takes the repair
 * path. UTF-16 is encoded unit by unit, and NFKD goes through ICU after repair.
 */
#include "encoding/utf8.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cstring>

namespace quorvel::encoding {

namespace {

// U+FFFD in UTF-8; the array also holds a terminating zero, so callers copy exactly three bytes.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at `i`, or 0 when it is
// malformed; `bad` then receives how many bytes the maximal malformed
// subpart spans (at least 1), following the WHATWG decoder.
std::size_t sequenceLength(std::span<const std::uint8_t> s, std::size_t i, std::size_t& bad) {
    const std::uint8_t b = s[i];
    if (b < 0x80) return 1;
    std::size_t need = 0;
    std::uint8_t lower = 0x80, upper = 0xBF;
    // The narrowed ranges for the byte after E0, ED, F0 and F4 reject overlong forms, encoded
    // surrogates and code points above U+10FFFF; C0, C1 and F5 to FF fall to the else branch.
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b == 0xE0) need = 2, lower = 0xA0;
    else if (b == 0xED) need = 2, upper = 0x9F;
    else if (b >= 0xE1 && b <= 0xEF) need = 2;
    else if (b == 0xF0) need = 3, lower = 0x90;
    else if (b == 0xF4) need = 3, upper = 0x8F;
    else if (b >= 0xF1 && b <= 0xF3) need = 3;
    else {
        bad = 1;
        return 0;
    }
    std::size_t j = i + 1;
    for (std::size_t k = 0; k < need; ++k, ++j) {
        if (j >= s.size() || s[j] < lower || s[j] > upper) {
            // Example: E0 80 fails at the first continuation (80 is below A0), so bad is 1; F0 90
            // 80 41 fails at the fourth byte, so bad is 3 and the 41 is decoded next.
            bad = j - i;
            return 0;
        }
        lower = 0x80;
        upper = 0xBF;
    }
    return need + 1;
}

// Works for both Bytes and std::string because both offer insert at an iterator; for a string each
// byte converts to char.
template <typename Out>
void appendRepaired(std::span<const std::uint8_t> s, Out& out) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t bad = 0;
        const std::size_t n = sequenceLength(s, i, bad);
        if (n == 0) {
            out.insert(out.end(), kReplacement, kReplacement + 3);
            i += bad;
        } else {
            out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(i), s.begin() + static_cast<std::ptrdiff_t>(i + n));
            i += n;
        }
    }
}

// No range check: callers here pass only non-surrogate code points up to U+10FFFF, so the
// four-byte branch never sees more than 21 bits.
void appendCodePoint(Bytes& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<std::uint8_t>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<std::uint8_t>(0xC0 | cp >> 6));
        out.push_back(static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<std::uint8_t>(0xE0 | cp >> 12));
        out.push_back(static_cast<std::uint8_t>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<std::uint8_t>(0xF0 | cp >> 18));
        out.push_back(static_cast<std::uint8_t>(0x80 | (cp >> 12 & 0x3F)));
        out.push_back(static_cast<std::uint8_t>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
    }
}

std::span<const std::uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

bool isValidUTF8(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // ASCII runs are the common case: skip them eight bytes at a time.
        if (i + 8 <= bytes.size()) {
            std::uint64_t word;
            // memcpy reads the eight bytes without any alignment requirement; the mask tests the
            // high bit of each.
            std::memcpy(&word, bytes.data() + i, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        if (bytes[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        const std::size_t n = sequenceLength(bytes, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

Bytes encodeUTF8(std::string_view text) {
    const auto bytes = asBytes(text);
    if (isValidUTF8(bytes)) return Bytes(bytes.begin(), bytes.end());
    Bytes out;
    out.reserve(text.size() + 8);
    appendRepaired(bytes, out);
    return out;
}

Bytes encodeUTF8(std::u16string_view text) {
    Bytes out;
    // Three bytes per unit is the most needed: a single unit encodes to at most three, and a
    // pair's four bytes span two units.
    out.reserve(text.size() * 3);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as four
            // bytes.
            appendCodePoint(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{text[i + 1]} - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            appendCodePoint(out, 0xFFFD);
        } else {
            appendCodePoint(out, u);
        }
    }
    return out;
}

std::string decodeUTF8(std::span<const std::uint8_t> bytes) {
    // The byte order mark is removed before validation, so even the unchanged fast-path copy never
    // carries it.
    if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) bytes = bytes.subspan(3);
    if (isValidUTF8(bytes)) return std::string(bytes.begin(), bytes.end());
    std::string out;
    out.reserve(bytes.size() + 8);
    appendRepaired(bytes, out);
    return out;
}

std::string normalizeNFKD(std::string_view text) {
    // Repaired first so ICU's UTF-8 conversion sees well-formed input; on any ICU failure the
    // repaired but unnormalised text is returned.
    const Bytes valid = encodeUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    if (U_FAILURE(status)) return std::string(valid.begin(), valid.end());
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(
        icu::StringPiece(reinterpret_cast<const char*>(valid.data()), static_cast<std::int32_t>(valid.size())));
    const icu::UnicodeString normalized = nfkd->normalize(source, status);
    if (U_FAILURE(status)) return std::string(valid.begin(), valid.end());
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

}  // namespace quorvel::encoding
