// The three content encryptors. They share one list interface: `encrypt` maps
// values to envelopes and `decrypt` maps envelopes to values, same length and
// order, with an absent element for every envelope that does not open.
//
// Crypto here is synchronous on purpose: sealing or opening a record is a few
// microseconds of CPU with no I/O, so an awaitable would only add suspension
// points (and interleavings) to callers on the event loop without freeing it.
#pragma once

#include "crypto/envelopes.hpp"
#include "crypto/keypairs.hpp"
#include "crypto/secure_memory.hpp"
#include "encoding/bytes.hpp"
#include "encoding/json_arena.hpp"

#include <boost/json/value.hpp>

#include <optional>
#include <span>
#include <vector>

namespace quorvel::crypto {

using encoding::Bytes;

class Encryptor {
public:
    virtual ~Encryptor() = default;

    std::vector<Bytes> encrypt(std::span<const boost::json::value> values) const;
    std::vector<std::optional<boost::json::value>> decrypt(std::span<const Bytes> envelopes) const;

    virtual Bytes encryptValue(const boost::json::value& value) const = 0;
    virtual std::optional<boost::json::value> decryptValue(std::span<const std::uint8_t> envelope) const = 0;
    // The value built in `arena`, which must outlive it and every copy of a
    // part of it (see encoding::parseJsonBytes).
    virtual std::optional<boost::json::value> decryptValueIn(std::span<const std::uint8_t> envelope,
                                                             encoding::JsonArena& arena) const = 0;
};

// Secret box under a 32-byte key: the "legacy" variant, keyed by the account secret.
class SecretBoxEncryption final : public Encryptor {
public:
    explicit SecretBoxEncryption(const Key& key) : key_(key) {}
    Bytes encryptValue(const boost::json::value& value) const override;
    std::optional<boost::json::value> decryptValue(std::span<const std::uint8_t> envelope) const override;
    std::optional<boost::json::value> decryptValueIn(std::span<const std::uint8_t> envelope,
                                                     encoding::JsonArena& arena) const override;

private:
    Key key_;
};

// Versioned AES-256-GCM under a record's data key: the "dataKey" variant.
class AES256Encryption final : public Encryptor {
public:
    explicit AES256Encryption(const Key& key) : key_(key) {}
    Bytes encryptValue(const boost::json::value& value) const override;
    std::optional<boost::json::value> decryptValue(std::span<const std::uint8_t> envelope) const override;
    std::optional<boost::json::value> decryptValueIn(std::span<const std::uint8_t> envelope,
                                                     encoding::JsonArena& arena) const override;

private:
    AESGCMKey key_;
};

// Box to itself: the key pair grows from a 32-byte seed.
class BoxEncryption final : public Encryptor {
public:
    explicit BoxEncryption(const Key& seed);
    Bytes encryptValue(const boost::json::value& value) const override;
    std::optional<boost::json::value> decryptValue(std::span<const std::uint8_t> envelope) const override;
    std::optional<boost::json::value> decryptValueIn(std::span<const std::uint8_t> envelope,
                                                     encoding::JsonArena& arena) const override;
    const PublicKey& publicKey() const { return keyPair_.publicKey; }

private:
    BoxKeyPair keyPair_;
};

}  // namespace quorvel::crypto
