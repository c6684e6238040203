// Hexadecimal text of byte strings: "normal" (0AFF) and "mac" (0A:FF), upper
// case on output, either case on input.
#pragma once

#include "encoding/bytes.hpp"

#include <span>
#include <string>
#include <string_view>

namespace quorvel::encoding {

enum class HexFormat { Normal, Mac };

std::string encodeHex(std::span<const std::uint8_t> bytes, HexFormat format = HexFormat::Normal);

// Throws EncodingError with "hex: input string must be divisible by two" or
// "hex: incorrect characters for decoding".
Bytes decodeHex(std::string_view text, HexFormat format = HexFormat::Normal);

}  // namespace quorvel::encoding
