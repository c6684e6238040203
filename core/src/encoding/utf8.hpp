// UTF-8 at the boundaries. Texts in the core are std::string holding UTF-8;
// bytes that come from outside (decrypted envelopes, peers) may not be, so
// both directions are lenient: every malformed sequence becomes U+FFFD and
// nothing here fails.
#pragma once

#include "encoding/bytes.hpp"

#include <span>
#include <string>
#include <string_view>

namespace quorvel::encoding {

// The UTF-8 bytes of a text. Malformed sequences (including encoded
// surrogates) in `text` become U+FFFD, so the result is always valid UTF-8.
Bytes encodeUTF8(std::string_view text);
// The same for UTF-16 text; an unpaired surrogate becomes U+FFFD.
Bytes encodeUTF8(std::u16string_view text);

// Decodes leniently: each maximal malformed subsequence becomes one U+FFFD and
// one leading byte order mark is dropped.
std::string decodeUTF8(std::span<const std::uint8_t> bytes);

bool isValidUTF8(std::span<const std::uint8_t> bytes);
inline bool isValidUTF8(std::string_view text) {
    return isValidUTF8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Unicode normalisation form NFKD of a text (malformed input is repaired first).
std::string normalizeNFKD(std::string_view text);

}  // namespace quorvel::encoding
