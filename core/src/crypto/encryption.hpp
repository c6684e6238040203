// The account's encryption root and the per-session and per-machine
// encryptors built from it.
//
// Encryption::create grows every account key from the 32-byte account
// secret. A session or machine record either carries a wrapped data key
// ("dataKey" variant, AES-256-GCM under that key) or not ("legacy" variant,
// secret box under the account secret); openEncryption picks the encryptor.
// Decrypted payloads are cached in one EncryptionCache shared by all
// sessions and machines.
//
// Failures: malformed base64, a wrong key, a bad tag, a wrong version byte,
// invalid JSON or a rejected payload give an absent value (a message with null
// content; agent state: {}), never an exception. Absent means unreadable.
//
// Everything is synchronous and runs on the core's event loop; see
// encryptors.hpp for why.
#pragma once

#include "crypto/encryption_cache.hpp"
#include "crypto/encryptors.hpp"
#include "crypto/keypairs.hpp"
#include "crypto/message_record.hpp"
#include "crypto/payload_validation.hpp"

#include <boost/json/value.hpp>

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::crypto {

// What a session's and a machine's encryption objects share: the record's
// encryptor, the account-wide cache and the payload validator.
class RecordEncryption {
public:
    RecordEncryption(std::string id, std::shared_ptr<const Encryptor> encryptor, std::shared_ptr<EncryptionCache> cache,
                     PayloadValidator validator);

    const Encryptor& encryptor() const { return *encryptor_; }

    // Base64 envelope of the record's variant.
    std::string encryptRaw(const boost::json::value& value) const;
    // Absent when the text is not base64 or does not open.
    std::optional<boost::json::value> decryptRaw(std::string_view base64) const;

protected:
    std::string id_;
    std::shared_ptr<const Encryptor> encryptor_;
    std::shared_ptr<EncryptionCache> cache_;
    PayloadValidator validator_;
};

class SessionEncryption : public RecordEncryption {
public:
    using RecordEncryption::RecordEncryption;

    const std::string& sessionId() const { return id_; }

    // Same length and order as the input; encrypted contents are opened in one
    // batch and every result is cached by message id.
    std::vector<std::optional<DecryptedMessage>> decryptMessages(std::span<const std::optional<ServerMessage>> messages);
    std::vector<DecryptedMessage> decryptMessages(std::span<const ServerMessage> messages);
    std::optional<DecryptedMessage> decryptMessage(const std::optional<ServerMessage>& message);

    // The four names are one operation; callers use the one that says what they store.
    std::string encryptRawRecord(const boost::json::value& value) const { return encryptRaw(value); }
    std::string encryptMetadata(const boost::json::value& value) const { return encryptRaw(value); }
    std::string encryptAgentState(const boost::json::value& value) const { return encryptRaw(value); }

    std::optional<boost::json::value> decryptMetadata(std::int64_t version, std::string_view base64);
    // {} when the text is absent or empty, or does not open or validate.
    boost::json::value decryptAgentState(std::int64_t version, std::optional<std::string_view> base64);

private:
    // A null pointer stands for an absent record.
    std::vector<std::optional<DecryptedMessage>> decryptBatch(std::span<const ServerMessage* const> messages);
};

class MachineEncryption : public RecordEncryption {
public:
    using RecordEncryption::RecordEncryption;

    const std::string& machineId() const { return id_; }

    std::string encryptMetadata(const boost::json::value& value) const { return encryptRaw(value); }
    std::string encryptDaemonState(const boost::json::value& value) const { return encryptRaw(value); }

    // Absent on any failure, which is not cached.
    std::optional<boost::json::value> decryptMetadata(std::int64_t version, std::string_view base64);
    // Not validated; absent results are cached too, so a broken version is tried once.
    std::optional<boost::json::value> decryptDaemonState(std::int64_t version, std::optional<std::string_view> base64);
};

// The account secret from its stored base64url text. Throws
// std::invalid_argument "Invalid secret key length: N, expected 32" when it
// does not decode to 32 bytes, and EncodingError when it is not base64url.
Key decodeAccountSecret(std::string_view base64url);

class Encryption {
public:
    // Derives the content key pair and the analytics identifier. An empty
    // validator stands for requireObjectPayload (see payload_validation.hpp).
    static Encryption create(const Key& accountSecret, PayloadValidator validator = {});

    Encryption(Encryption&&) noexcept = default;
    Encryption& operator=(Encryption&&) noexcept = default;
    Encryption(const Encryption&) = delete;
    Encryption& operator=(const Encryption&) = delete;

    // Lower-case hex of the first 8 bytes of the analytics key.
    const std::string& anonID() const { return anonID_; }
    const BoxKeyPair& contentKeyPair() const { return contentKeyPair_; }
    // The content public key: what data keys are wrapped for.
    const PublicKey& contentDataKey() const { return contentKeyPair_.publicKey; }
    std::shared_ptr<EncryptionCache> cache() const { return cache_; }
    std::shared_ptr<const Encryptor> legacyEncryption() const { return legacyEncryption_; }

    // AES-256-GCM over `dataKey` when given, else the shared legacy encryptor.
    std::shared_ptr<const Encryptor> openEncryption(const std::optional<Key>& dataKey) const;

    // Creates objects for ids that have none; existing ones are never replaced.
    void initializeSessions(const std::map<std::string, std::optional<Key>>& sessions);
    void initializeMachines(const std::map<std::string, std::optional<Key>>& machines);
    std::shared_ptr<SessionEncryption> getSessionEncryption(std::string_view sessionId) const;
    std::shared_ptr<MachineEncryption> getMachineEncryption(std::string_view machineId) const;
    // Forgets the session's object and its cached agent states and metadata.
    void removeSessionEncryption(std::string_view sessionId);

    // Secret box under the account secret, as base64 (the synced settings blob).
    std::string encryptRaw(const boost::json::value& value) const;
    std::optional<boost::json::value> decryptRaw(std::string_view base64) const;

    // Wrapped data key: 0x00 | box of the 32 key bytes to contentDataKey (105 bytes).
    Bytes encryptEncryptionKey(const Key& dataKey) const;
    // Absent unless it opens to exactly 32 bytes.
    std::optional<Key> decryptEncryptionKey(std::string_view base64) const;

    static std::string generateId();
    Key getLegacySecret() const { return legacySecret_; }

private:
    Encryption() = default;

    std::string anonID_;
    BoxKeyPair contentKeyPair_;
    Key legacySecret_;
    std::shared_ptr<const SecretBoxEncryption> legacyEncryption_;
    std::shared_ptr<EncryptionCache> cache_;
    PayloadValidator validator_;
    std::map<std::string, std::shared_ptr<SessionEncryption>, std::less<>> sessionEncryptions_;
    std::map<std::string, std::shared_ptr<MachineEncryption>, std::less<>> machineEncryptions_;
};

}  // namespace quorvel::crypto
