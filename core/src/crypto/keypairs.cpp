/*
 * Grows box and signing key pairs from 32-byte seeds and signs or verifies detached messages. Each
 * call first makes sure libsodium is initialised.
 */
#include "crypto/keypairs.hpp"

#include "crypto/primitives.hpp"

#include <stdexcept>

namespace quorvel::crypto {

BoxKeyPair boxKeyPairFromSeed(const Key& seed) {
    ensureSodium();
    BoxKeyPair pair;
    // The same seed always yields the same pair, which is why devices agree without exchanging
    // private keys.
    if (crypto_box_seed_keypair(pair.publicKey.data(), pair.privateKey.data(), seed.data()) != 0)
        throw std::runtime_error("box key pair derivation failed");
    return pair;
}

SignKeyPair signKeyPairFromSeed(const Key& seed) {
    ensureSodium();
    SignKeyPair pair;
    if (crypto_sign_seed_keypair(pair.publicKey.data(), pair.privateKey.data(), seed.data()) != 0)
        throw std::runtime_error("sign key pair derivation failed");
    return pair;
}

Signature signDetached(std::span<const std::uint8_t> message, const SecretArray<64>& privateKey) {
    ensureSodium();
    Signature signature{};
    // A detached signature is always 64 bytes, so the length output is not requested.
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), privateKey.data());
    return signature;
}

bool verifyDetached(const Signature& signature, std::span<const std::uint8_t> message, const PublicKey& publicKey) {
    ensureSodium();
    // A mismatch gives false rather than throwing.
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), publicKey.data()) == 0;
}

}  // namespace quorvel::crypto
