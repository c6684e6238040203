// Small fixtures shared by the crypto tests.
#pragma once

#include "crypto/secure_memory.hpp"
#include "encoding/bytes.hpp"

#include <cstdint>

namespace quorvel::crypto::testing {

// A key whose bytes count up from `first`, so distinct keys are easy to name.
inline Key keyOf(std::uint8_t first) {
    Key k;
    for (std::size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<std::uint8_t>(first + i);
    return k;
}

}  // namespace quorvel::crypto::testing
