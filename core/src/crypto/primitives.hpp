// The platform's cryptographic building blocks: the OS random source (through
// libsodium), version-4 UUIDs, SHA-512 and HMAC-SHA512 (OpenSSL EVP).
#pragma once

#include "crypto/secure_memory.hpp"
#include "encoding/bytes.hpp"

#include <array>
#include <span>
#include <string>

namespace quorvel::crypto {

using encoding::Bytes;

// Initialises libsodium once; every function here calls it, so callers need not.
void ensureSodium();

// `n` bytes from the OS random source; `n` above kMaxRandomBytes is a caller
// error (std::invalid_argument).
inline constexpr std::size_t kMaxRandomBytes = 1024;
Bytes randomBytes(std::size_t n);
// A fresh random 32-byte secret (account secret, data key, one-time seed).
Key randomKey();

// RFC 4122 version 4, 36 lower-case characters.
std::string randomUUID();

std::array<std::uint8_t, 64> sha512(std::span<const std::uint8_t> data);

// RFC 2104 HMAC over SHA-512, argument order (key, data). The output is key
// material in every use here, hence the wiping holder.
SecretArray<64> hmac_sha512(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

}  // namespace quorvel::crypto
