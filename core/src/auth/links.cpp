/*
 * Extracts the key text after a link prefix, decodes it to a 32-byte public key, and builds the
 * account link from a key.
 */
#include "auth/links.hpp"

#include "encoding/base64.hpp"

#include <algorithm>

namespace quorvel::auth {

std::optional<std::string_view> linkKeyText(std::string_view link, std::string_view prefix) {
    if (!link.starts_with(prefix)) return std::nullopt;
    return link.substr(prefix.size());
}

// Rejects empty text, text over 64 characters, and any control character, space or DEL before
// decoding. Decode errors, or a length other than 32 bytes, also give absent.
std::optional<crypto::PublicKey> decodeLinkKey(std::string_view keyText) {
    // The lenient decoder skips blanks; a key with any inside is not the key that was shown.
    if (keyText.empty() || keyText.size() > 64 ||
        std::any_of(keyText.begin(), keyText.end(), [](char c) { return c <= ' ' || c == 0x7F; }))
        return std::nullopt;
    try {
        auto bytes = encoding::decodeBase64(keyText, encoding::Base64Variant::Base64Url);
        if (bytes.size() != 32) return std::nullopt;
        crypto::PublicKey key;
        std::copy(bytes.begin(), bytes.end(), key.begin());
        return key;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string makeAccountLink(const crypto::PublicKey& publicKey) {
    return std::string(kAccountLinkPrefix) + encoding::encodeBase64(publicKey, encoding::Base64Variant::Base64Url);
}

}  // namespace quorvel::auth
