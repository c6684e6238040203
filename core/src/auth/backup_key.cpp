/*
 * Converts the base64url account secret to grouped base32 backup text and back, and decides which
 * form typed text is in. Buffers that hold the secret are wrapped in WipedBytes or WipedText, so
 * they are zeroed when they go out of scope.
 */
#include "auth/backup_key.hpp"

#include "encoding/base64.hpp"

#include <sodium.h>

#include <cctype>
#include <optional>

namespace quorvel::auth {

namespace {

// A character's index here is its 5-bit value.
constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Wipes the bytes it held: they are the account secret.
struct WipedBytes {
    encoding::Bytes bytes;
    ~WipedBytes() { sodium_memzero(bytes.data(), bytes.size()); }
};

struct WipedText {
    std::string text;
    ~WipedText() { sodium_memzero(text.data(), text.size()); }
};

std::string_view trim(std::string_view text) {
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

std::optional<encoding::Bytes> decodeBase64Url(std::string_view text) {
    try {
        return encoding::decodeBase64(text, encoding::Base64Variant::Base64Url);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The decoded bytes may be the secret, so they are zeroed before returning.
bool isBase64UrlOf32Bytes(std::string_view text) {
    auto bytes = decodeBase64Url(text);
    bool ok = bytes && bytes->size() == 32;
    if (bytes) sodium_memzero(bytes->data(), bytes->size());
    return ok;
}

}  // namespace

std::string formatSecretKeyForBackup(std::string_view secret) {
    auto decoded = decodeBase64Url(secret);
    if (!decoded) throw SecretKeyError("Invalid secret key format");
    WipedBytes bytes{std::move(*decoded)};
    WipedText base32;
    unsigned buffer = 0;
    int bits = 0;
    // Bits collect in buffer, 8 per byte, and leave 5 at a time; unsigned shifts drop the high
    // bits and & 31 picks the next five. 32 bytes are 256 bits: 51 characters with one bit left
    // over.
    for (std::uint8_t byte : bytes.bytes) {
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            base32.text.push_back(kBase32Alphabet[(buffer >> (bits - 5)) & 31]);
            bits -= 5;
        }
    }
    // The leftover bits are padded with zeros on the right, so the one leftover bit becomes a 52nd
    // character.
    if (bits > 0) base32.text.push_back(kBase32Alphabet[(buffer << (5 - bits)) & 31]);
    std::string out;
    // 52 characters make ten groups of five and one group of two, joined by ten dashes: 62
    // characters.
    for (std::size_t i = 0; i < base32.text.size(); i += 5) {
        if (i) out.push_back('-');
        out.append(base32.text, i, 5);
    }
    return out;
}

std::string parseBackupSecretKey(std::string_view text) {
    WipedText cleaned;
    for (char raw : text) {
        char c = static_cast<char>(std::toupper(static_cast<unsigned char>(raw)));
        switch (c) {
            case '0': c = 'O'; break;
            case '1': c = 'I'; break;
            case '8': c = 'B'; break;
            case '9': c = 'G'; break;
            default: break;
        }
        // Dashes, blanks and every other character outside A–Z and 2–7 are dropped.
        if ((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) cleaned.text.push_back(c);
    }
    if (cleaned.text.empty()) throw SecretKeyError("No valid characters found");
    WipedBytes bytes;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : cleaned.text) {
        // find always succeeds, since only alphabet characters were kept. 52 characters give 260
        // bits: 32 bytes, with the last 4 bits dropped unchecked.
        buffer = (buffer << 5) | static_cast<unsigned>(kBase32Alphabet.find(c));
        bits += 5;
        if (bits >= 8) {
            bytes.bytes.push_back(static_cast<std::uint8_t>((buffer >> (bits - 8)) & 0xFF));
            bits -= 8;
        }
    }
    if (bytes.bytes.size() != 32)
        throw SecretKeyError("Invalid key length: expected 32 bytes, got " + std::to_string(bytes.bytes.size()));
    return encoding::encodeBase64(bytes.bytes, encoding::Base64Variant::Base64Url);
}

std::string normalizeSecretKey(std::string_view text) {
    std::string_view trimmed = trim(text);
    // A 32-byte base64url secret is at most 44 characters, with no dash or blank. Longer text, a
    // dash or any inner blank means backup form. Text that fails the base64url test also falls
    // through to the backup parser.
    bool backupShaped = trimmed.size() > 50 || trimmed.find('-') != std::string_view::npos;
    for (char c : trimmed) backupShaped = backupShaped || std::isspace(static_cast<unsigned char>(c));
    if (!backupShaped && isBase64UrlOf32Bytes(trimmed)) return std::string(trimmed);
    return parseBackupSecretKey(trimmed);
}

bool isValidSecretKey(std::string_view text) {
    // There is no trimming here, and base32 without dashes is tested only as base64url, so it is
    // reported invalid.
    if (text.find('-') == std::string_view::npos) return isBase64UrlOf32Bytes(text);
    try {
        WipedText parsed{parseBackupSecretKey(text)};
        return true;
    } catch (const SecretKeyError&) {
        return false;
    }
}

}  // namespace quorvel::auth
