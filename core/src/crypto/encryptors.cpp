/*
 * Implements three envelope schemes behind Encryptor: secret box and AES-GCM over a symmetric key,
 * and a public-key box whose key pair comes from a seed. Each turns a JSON value into envelope
 * bytes and back, with absent meaning the envelope did not open. The base-class batch methods run
 * the per-value virtuals in input order. Each decryptValueIn variant parses into a caller's
 * JsonArena, which SessionEncryption::decryptBatch uses to keep a whole batch in one arena.
 */
#include "crypto/encryptors.hpp"

#include "crypto/envelopes.hpp"
#include "encoding/json_text.hpp"

namespace quorvel::crypto {

// The output has the same length and order as the input, and each element goes through the virtual
// encryptValue.
std::vector<Bytes> Encryptor::encrypt(std::span<const boost::json::value> values) const {
    std::vector<Bytes> out;
    out.reserve(values.size());
    for (const auto& v : values) out.push_back(encryptValue(v));
    return out;
}

// One result per envelope, in order; a failure leaves an absent at its position rather than
// stopping the batch.
std::vector<std::optional<boost::json::value>> Encryptor::decrypt(std::span<const Bytes> envelopes) const {
    std::vector<std::optional<boost::json::value>> out;
    out.reserve(envelopes.size());
    for (const auto& e : envelopes) out.push_back(decryptValue(e));
    return out;
}

Bytes SecretBoxEncryption::encryptValue(const boost::json::value& value) const { return encryptSecretBox(value, key_); }

std::optional<boost::json::value> SecretBoxEncryption::decryptValue(std::span<const std::uint8_t> envelope) const {
    return decryptSecretBox(envelope, key_);
}

std::optional<boost::json::value> SecretBoxEncryption::decryptValueIn(std::span<const std::uint8_t> envelope,
                                                                      encoding::JsonArena& arena) const {
    // Same as decryptValue, except that the parsed value's storage comes from the arena, so the
    // value must not outlive it.
    return decryptSecretBox(envelope, key_, &arena);
}

Bytes AES256Encryption::encryptValue(const boost::json::value& value) const { return encryptAESGCM(value, key_); }

std::optional<boost::json::value> AES256Encryption::decryptValue(std::span<const std::uint8_t> envelope) const {
    return decryptAESGCM(envelope, key_);
}

std::optional<boost::json::value> AES256Encryption::decryptValueIn(std::span<const std::uint8_t> envelope,
                                                                   encoding::JsonArena& arena) const {
    return decryptAESGCM(envelope, key_, &arena);
}

// The key pair is expanded from the seed once, at construction.
BoxEncryption::BoxEncryption(const Key& seed) : keyPair_(boxKeyPairFromSeed(seed)) {}

Bytes BoxEncryption::encryptValue(const boost::json::value& value) const {
    const std::string text = encoding::toCompactJson(value);
    // Seals the compact JSON text to this object's own public key, so only its matching private
    // key opens it.
    return encryptBox({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, keyPair_.publicKey);
}

std::optional<boost::json::value> BoxEncryption::decryptValue(std::span<const std::uint8_t> envelope) const {
    const auto plain = decryptBox(envelope, keyPair_.privateKey);
    if (!plain) return std::nullopt;
    // Parsing starts only after the box has opened.
    return encoding::parseJsonBytes(*plain);
}

std::optional<boost::json::value> BoxEncryption::decryptValueIn(std::span<const std::uint8_t> envelope,
                                                                encoding::JsonArena& arena) const {
    const auto plain = decryptBox(envelope, keyPair_.privateKey);
    if (!plain) return std::nullopt;
    // As decryptValue, but the parse goes into the caller's arena.
    return encoding::parseJsonBytes(*plain, arena);
}

}  // namespace quorvel::crypto
