/*
 * Thin wrappers over libsodium randomness and OpenSSL hashing that throw on library failure.
 */
#include "crypto/primitives.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace quorvel::crypto {

void ensureSodium() {
    // The static runs sodium_init once. A failure is cached too, so every later call throws.
    static const bool ready = sodium_init() >= 0;
    if (!ready) throw std::runtime_error("libsodium failed to initialise");
}

Bytes randomBytes(std::size_t n) {
    if (n > kMaxRandomBytes) throw std::invalid_argument("randomBytes: at most 1024 bytes may be asked for");
    ensureSodium();
    Bytes out(n);
    // n = 0 returns an empty vector without touching the random source.
    if (n > 0) randombytes_buf(out.data(), n);
    return out;
}

Key randomKey() {
    ensureSodium();
    Key key;
    randombytes_buf(key.data(), key.size());
    return key;
}

std::string randomUUID() {
    ensureSodium();
    std::array<std::uint8_t, 16> b;
    randombytes_buf(b.data(), b.size());
    // Sets the version nibble to 4 and the variant bits to 10. For example, 0xA7 becomes 0x47 and
    // 0xFF becomes 0xBF.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give 8-4-4-4-12 hex digits: 32 + 4 = 36 characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[b[i] >> 4]);
        out.push_back(kHex[b[i] & 15]);
    }
    return out;
}

std::array<std::uint8_t, 64> sha512(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 64> out{};
    unsigned int len = 0;
    // The length check guards against a digest other than 64 bytes being written.
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha512(), nullptr) != 1 || len != out.size())
        throw std::runtime_error("SHA-512 failed");
    return out;
}

SecretArray<64> hmac_sha512(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    SecretArray<64> out;
    unsigned int len = 0;
    // An empty span may carry a null pointer, which OpenSSL treats specially; hand it a real one.
    static const std::uint8_t kEmpty = 0;
    // The single static byte is only used as an address; with a zero length it is never read.
    const std::uint8_t* keyPtr = key.empty() ? &kEmpty : key.data();
    const std::uint8_t* dataPtr = data.empty() ? &kEmpty : data.data();
    if (HMAC(EVP_sha512(), keyPtr, static_cast<int>(key.size()), dataPtr, data.size(), out.data(), &len) == nullptr ||
        len != out.size())
        throw std::runtime_error("HMAC-SHA512 failed");
    return out;
}

}  // namespace quorvel::crypto
