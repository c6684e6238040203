// Key pairs grown from 32-byte seeds (libsodium's seeded derivations), so the
// same secret yields the same keys on every device, and Ed25519 signatures.
#pragma once

#include "crypto/secure_memory.hpp"

#include <array>
#include <span>

namespace quorvel::crypto {

// X25519: private key = first 32 bytes of SHA-512(seed).
struct BoxKeyPair {
    PublicKey publicKey;
    Key privateKey;
};

struct SignKeyPair {
    PublicKey publicKey;
    SecretArray<64> privateKey;  // libsodium layout: seed || public key
};

using Signature = std::array<std::uint8_t, 64>;

BoxKeyPair boxKeyPairFromSeed(const Key& seed);
SignKeyPair signKeyPairFromSeed(const Key& seed);

Signature signDetached(std::span<const std::uint8_t> message, const SecretArray<64>& privateKey);
bool verifyDetached(const Signature& signature, std::span<const std::uint8_t> message, const PublicKey& publicKey);

}  // namespace quorvel::crypto
