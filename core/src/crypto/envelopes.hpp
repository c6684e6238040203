// The envelope byte layouts shared with every other client of the account.
// Sizes and order are wire format:
//   secret box  nonce 24 | tag 16 | XSalsa20 ciphertext          (40 + n)
//   AES-GCM     0x00 | IV 12 | AES-256-GCM ciphertext | tag 16   (29 + n)
//   box         one-time public key 32 | nonce 24 | tag 16 | ciphertext (72 + n)
// Value envelopes carry the compact UTF-8 JSON of the value. Opening never
// throws for a wrong key, damaged bytes or bad JSON: the result is absent.
#pragma once

#include "crypto/secure_memory.hpp"
#include "encoding/bytes.hpp"
#include "encoding/json_arena.hpp"

#include <boost/json/value.hpp>
#include <openssl/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::crypto {

using encoding::Bytes;

inline constexpr std::uint8_t kEnvelopeVersion = 0x00;
inline constexpr std::size_t kSecretBoxOverhead = 40;
inline constexpr std::size_t kAESGCMOverhead = 29;  // with the version byte
inline constexpr std::size_t kBoxOverhead = 72;
inline constexpr std::size_t kWrappedDataKeySize = 1 + kBoxOverhead + 32;

// Secret box (XSalsa20-Poly1305) under a 32-byte key.
Bytes sealSecretBox(std::span<const std::uint8_t> plaintext, const Key& key);
std::optional<Bytes> openSecretBox(std::span<const std::uint8_t> envelope, const Key& key);
Bytes encryptSecretBox(const boost::json::value& value, const Key& key);
// With an arena the value is built in it (see encoding::parseJsonBytes), else in one of its own.
std::optional<boost::json::value> decryptSecretBox(std::span<const std::uint8_t> envelope, const Key& key,
                                                   encoding::JsonArena* arena = nullptr);

// An AES-256-GCM key made ready once (key schedule and cipher contexts), so
// a batch of records pays only for the bytes. Sealed form: IV 12 | ciphertext | tag 16.
class AESGCMKey {
public:
    explicit AESGCMKey(const Key& key);
    ~AESGCMKey();
    AESGCMKey(const AESGCMKey&) = delete;
    AESGCMKey& operator=(const AESGCMKey&) = delete;

    Bytes seal(std::span<const std::uint8_t> plaintext) const;
    // Writes IV | ciphertext | tag to `out`, which has room for 28 + n bytes.
    void sealInto(std::uint8_t* out, std::span<const std::uint8_t> plaintext) const;
    std::optional<Bytes> open(std::span<const std::uint8_t> sealed) const;
    // Writes the plaintext to `out`, which has room for size - 28 bytes; false when it does not open.
    bool openInto(std::span<const std::uint8_t> sealed, std::uint8_t* out) const;

private:
    EVP_CIPHER_CTX* encrypt_;
    EVP_CIPHER_CTX* decrypt_;
};

// One-off AES-256-GCM without a version byte: IV 12 | ciphertext | tag 16.
Bytes sealAESGCM(std::span<const std::uint8_t> plaintext, const Key& key);
std::optional<Bytes> openAESGCM(std::span<const std::uint8_t> sealed, const Key& key);
// The versioned value envelope: 0x00 | IV | ciphertext | tag.
Bytes encryptAESGCM(const boost::json::value& value, const AESGCMKey& key);
std::optional<boost::json::value> decryptAESGCM(std::span<const std::uint8_t> envelope, const AESGCMKey& key,
                                                encoding::JsonArena* arena = nullptr);
// Text in, base64 of IV | ciphertext | tag out (no version byte), and back.
std::string encryptAESGCMString(std::string_view text, const Key& key);
std::optional<std::string> decryptAESGCMString(std::string_view base64, const Key& key);

// Box from a fresh one-time key pair to `recipient`; the plaintext is raw bytes.
Bytes encryptBox(std::span<const std::uint8_t> plaintext, const PublicKey& recipient);
std::optional<SecureBytes> decryptBox(std::span<const std::uint8_t> envelope, const Key& recipientPrivateKey);
// Public key of the box key pair grown from `seed`.
PublicKey getPublicKeyForBox(const Key& seed);

}  // namespace quorvel::crypto
