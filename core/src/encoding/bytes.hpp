// Byte strings and the one error the decoders raise.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::encoding {

using Bytes = std::vector<std::uint8_t>;

// Raised by decodeBase64 and decodeHex on malformed text; the message is the
// exact text peers expect where one is defined.
class EncodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace quorvel::encoding
