// The secret key tree: every key of the account is a node reached from the
// account secret by a usage label and a path of child labels. Peers derive
// the same nodes, so labels and byte order are part of the wire format.
#pragma once

#include "crypto/secure_memory.hpp"

#include <initializer_list>
#include <span>
#include <string_view>

namespace quorvel::crypto {

struct KeyTreeNode {
    Key key;
    Key chainCode;
};

// I = HMAC-SHA512(key = usage + " Master Seed", data = seed).
KeyTreeNode deriveSecretKeyTreeRoot(std::span<const std::uint8_t> seed, std::string_view usage);
// I = HMAC-SHA512(key = parent chain code, data = 0x00 || index).
KeyTreeNode deriveSecretKeyTreeChild(const Key& chainCode, std::string_view index);

// The key of the node at `path` below the root for `usage`.
Key deriveKey(std::span<const std::uint8_t> seed, std::string_view usage, std::span<const std::string_view> path);
inline Key deriveKey(std::span<const std::uint8_t> seed, std::string_view usage,
                     std::initializer_list<std::string_view> path) {
    return deriveKey(seed, usage, std::span<const std::string_view>(path.begin(), path.size()));
}

}  // namespace quorvel::crypto
