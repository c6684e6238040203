// Base64 in the two variants every peer of the system speaks: "base64"
// (standard alphabet, padded) for values inside JSON bodies, "base64url"
// (URL alphabet, never padded) for links, QR codes and the stored secret.
// Decoding is forgiving in the way browsers' atob is: whitespace is ignored,
// padding is optional, and leftover bits of the last character are dropped.
#pragma once

#include "encoding/bytes.hpp"

#include <span>
#include <string>
#include <string_view>

namespace quorvel::encoding {

enum class Base64Variant { Base64, Base64Url };

std::string encodeBase64(std::span<const std::uint8_t> bytes, Base64Variant variant = Base64Variant::Base64);

// Throws EncodingError on malformed text.
Bytes decodeBase64(std::string_view text, Base64Variant variant = Base64Variant::Base64);

// The standard variant into a buffer the caller reuses across many texts;
// false on malformed text. Saves an allocation per record in a fetched page.
bool decodeBase64Into(std::string_view text, Bytes& out);

}  // namespace quorvel::encoding
