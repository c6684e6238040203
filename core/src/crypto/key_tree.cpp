/*
 * Derives tree keys with HMAC-SHA512: the root keys the HMAC with the usage label, and each child
 * keys it with the parent's chain code. Every step's 64-byte output is split into a key and a
 * chain code.
 */
#include "crypto/key_tree.hpp"

#include "crypto/primitives.hpp"
#include "encoding/utf8.hpp"

namespace quorvel::crypto {

namespace {

// The first 32 bytes become the key and the last 32 the chain code; the 64-byte input wipes itself
// afterwards.
KeyTreeNode split(const SecretArray<64>& i) {
    KeyTreeNode node;
    std::memcpy(node.key.data(), i.data(), 32);
    std::memcpy(node.chainCode.data(), i.data() + 32, 32);
    return node;
}

}  // namespace

KeyTreeNode deriveSecretKeyTreeRoot(std::span<const std::uint8_t> seed, std::string_view usage) {
    // For example, usage "abc" gives the HMAC key "abc Master Seed", with the seed as the data.
    const Bytes label = encoding::encodeUTF8(std::string(usage) + " Master Seed");
    return split(hmac_sha512(label, seed));
}

KeyTreeNode deriveSecretKeyTreeChild(const Key& chainCode, std::string_view index) {
    // The child data is the byte 0x00 followed by the UTF-8 index, held in wiping memory.
    SecureBytes data{0x00};
    const Bytes label = encoding::encodeUTF8(index);
    data.insert(data.end(), label.begin(), label.end());
    return split(hmac_sha512(chainCode.bytes(), data));
}

Key deriveKey(std::span<const std::uint8_t> seed, std::string_view usage, std::span<const std::string_view> path) {
    KeyTreeNode node = deriveSecretKeyTreeRoot(seed, usage);
    // An empty path returns the root key itself.
    for (std::string_view index : path) node = deriveSecretKeyTreeChild(node.chainCode, index);
    return node.key;
}

}  // namespace quorvel::crypto
