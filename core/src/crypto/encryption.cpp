/*
 * Turns the account secret into the account's key material and hands out per-session and
 * per-machine encryptors that share one cache and one payload validator. Encryption::create must
 * run first. initializeSessions and initializeMachines then build one object per id, choosing
 * AES-256-GCM when a data key is given and the shared secret-box encryptor otherwise. Each decrypt
 * path checks the cache, decodes the base64, opens the envelope, validates the payload where its
 * kind calls for it, and stores the result. Messages go through one batch routine whose opened
 * bodies share a single arena, which stays alive as long as any returned value does.
 */
#include "crypto/encryption.hpp"

#include "crypto/envelopes.hpp"
#include "crypto/key_tree.hpp"
#include "crypto/primitives.hpp"
#include "encoding/base64.hpp"
#include "encoding/hex.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace quorvel::crypto {

namespace json = boost::json;

namespace {

// Undecodable base64 where the caller gets absent rather than an exception.
std::optional<Bytes> tryDecodeBase64(std::string_view text) {
    try {
        return encoding::decodeBase64(text);
    } catch (const encoding::EncodingError&) {
        return std::nullopt;
    }
}

// Absent both when the text is not base64 and when the envelope fails to open, so the caller
// cannot tell the two apart.
std::optional<json::value> decryptBase64(const Encryptor& encryptor, std::string_view base64) {
    const auto envelope = tryDecodeBase64(base64);
    if (!envelope) return std::nullopt;
    return encryptor.decryptValue(*envelope);
}

// The base64 text of an encrypted message body, or absent when the record does
// not carry encrypted content. A body-less encrypted record gives "", which
// never opens, so it reads as undecryptable.
std::optional<std::string_view> encryptedBody(const json::value& content) {
    // A record counts as unencrypted and yields absent when it is not an object, or when its "t"
    // is missing, is not a string or is not "encrypted"; "c" is only examined after that.
    const auto* object = content.if_object();
    if (object == nullptr) return std::nullopt;
    const auto* t = object->if_contains("t");
    if (t == nullptr || !t->is_string() || t->get_string() != "encrypted") return std::nullopt;
    const auto* c = object->if_contains("c");
    if (c == nullptr || !c->is_string()) return std::string_view();
    return std::string_view(c->get_string());
}

// Copies the record's identifying fields and pairs them with the given content; a null pointer is
// how an unreadable or unencrypted body is represented.
DecryptedMessage opened(const ServerMessage& m, std::shared_ptr<const json::value> content) {
    return DecryptedMessage{m.id, m.seq, m.localId, std::move(content), m.createdAt};
}

// The opened bodies of one batch in one arena. The values use it without
// owning it, so building them takes no reference counts and dropping them
// walks nothing; each message's content shares ownership of the whole batch.
// A body kept in the cache keeps its batch's arena: for a page, about twice
// the page's plaintext.
struct BatchArena {
    encoding::JsonArena resource;
    std::vector<json::value> values;  // reserved up front: the addresses are handed out

    explicit BatchArena(std::size_t count) { values.reserve(count); }
};

}  // namespace

// ---- RecordEncryption ----

RecordEncryption::RecordEncryption(std::string id, std::shared_ptr<const Encryptor> encryptor,
                                   std::shared_ptr<EncryptionCache> cache, PayloadValidator validator)
    : id_(std::move(id)), encryptor_(std::move(encryptor)), cache_(std::move(cache)), validator_(std::move(validator)) {}

std::string RecordEncryption::encryptRaw(const json::value& value) const {
    return encoding::encodeBase64(encryptor_->encryptValue(value));
}

std::optional<json::value> RecordEncryption::decryptRaw(std::string_view base64) const {
    return decryptBase64(*encryptor_, base64);
}

// ---- SessionEncryption ----

std::vector<std::optional<DecryptedMessage>> SessionEncryption::decryptBatch(
    std::span<const ServerMessage* const> messages) {
    // Slots stay empty only for null input pointers, because every other path below assigns one;
    // the non-optional decryptMessages relies on this.
    std::vector<std::optional<DecryptedMessage>> out(messages.size());
    // The arena is created even when every message hits the cache; it then holds nothing and is
    // freed when this function returns.
    auto arena = std::make_shared<BatchArena>(messages.size());
    Bytes envelope;  // one buffer for the whole batch
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const ServerMessage* m = messages[i];
        if (m == nullptr) continue;
        // The cache is keyed by message id alone, so a hit skips decoding entirely and returns
        // whatever was stored, including null content from an earlier failed open.
        if (auto hit = cache_->getMessage(m->id)) {
            out[i] = std::move(*hit);
            continue;
        }
        if (const auto body = encryptedBody(m->content)) {
            // Text that is not even base64 is as unreadable as a wrong key, but not cached.
            if (!encoding::decodeBase64Into(*body, envelope)) {
                out[i] = opened(*m, nullptr);
                continue;
            }
            std::shared_ptr<const json::value> content;
            // On success the value is parsed into the batch arena. On failure the content stays
            // null and that null result is still cached below, so the same id is not retried while
            // it stays in the cache.
            if (auto value = encryptor_->decryptValueIn(envelope, arena->resource)) {
                // Capacity equals the message count and each message pushes at most once, so
                // push_back never reallocates and earlier addresses stay valid. The aliasing
                // shared_ptr points at this element while sharing ownership of the whole arena.
                arena->values.push_back(std::move(*value));
                content = std::shared_ptr<const json::value>(arena, &arena->values.back());
            }
            DecryptedMessage message = opened(*m, std::move(content));
            cache_->setMessage(message);
            out[i] = std::move(message);
            continue;
        }
        // A record not marked as encrypted is returned with null content and cached the same way.
        DecryptedMessage plain = opened(*m, nullptr);
        cache_->setMessage(plain);
        out[i] = std::move(plain);
    }
    return out;
}

std::vector<std::optional<DecryptedMessage>> SessionEncryption::decryptMessages(
    std::span<const std::optional<ServerMessage>> messages) {
    std::vector<const ServerMessage*> pointers;
    pointers.reserve(messages.size());
    // Absent records become null pointers, so decryptBatch keeps their positions empty.
    for (const auto& m : messages) pointers.push_back(m ? &*m : nullptr);
    return decryptBatch(pointers);
}

std::vector<DecryptedMessage> SessionEncryption::decryptMessages(std::span<const ServerMessage> messages) {
    std::vector<const ServerMessage*> pointers;
    pointers.reserve(messages.size());
    for (const auto& m : messages) pointers.push_back(&m);
    auto results = decryptBatch(pointers);
    std::vector<DecryptedMessage> out;
    out.reserve(results.size());
    // Every pointer passed here is non-null, so every slot was assigned and the dereference is
    // defined.
    for (auto& m : results) out.push_back(std::move(*m));
    return out;
}

std::optional<DecryptedMessage> SessionEncryption::decryptMessage(const std::optional<ServerMessage>& message) {
    if (!message) return std::nullopt;
    const ServerMessage* one = &*message;
    // A one-element span over a local pointer reuses the batch path for a single message, and the
    // single result is moved out.
    return std::move(decryptBatch(std::span<const ServerMessage* const>(&one, 1)).front());
}

std::optional<json::value> SessionEncryption::decryptMetadata(std::int64_t version, std::string_view base64) {
    // The cache is consulted before the text, so a hit for this (session, version) ignores the
    // base64 passed now.
    if (auto hit = cache_->getSessionMetadata(id_, version)) return hit;
    const auto envelope = tryDecodeBase64(base64);
    // Bad base64 and a failed open both end up absent here; neither is cached, so a later call
    // tries again.
    auto value = envelope ? encryptor_->decryptValue(*envelope) : std::nullopt;
    if (!value) return std::nullopt;
    // Only what the validator returns is cached and handed back; a rejection is not cached.
    auto valid = validator_(PayloadKind::SessionMetadata, std::move(*value));
    if (!valid) return std::nullopt;
    cache_->setSessionMetadata(id_, version, *valid);
    return valid;
}

json::value SessionEncryption::decryptAgentState(std::int64_t version, std::optional<std::string_view> base64) {
    // Absent or empty text returns {} before the cache is touched, so nothing is stored for it.
    if (!base64 || base64->empty()) return json::object();
    if (auto hit = cache_->getAgentState(id_, version)) return std::move(*hit);
    const auto envelope = tryDecodeBase64(*base64);
    auto value = envelope ? encryptor_->decryptValue(*envelope) : std::nullopt;
    // A failure returns {} without caching, whereas a valid result is cached below.
    if (!value) return json::object();
    auto valid = validator_(PayloadKind::AgentState, std::move(*value));
    if (!valid) return json::object();
    cache_->setAgentState(id_, version, *valid);
    return std::move(*valid);
}

// ---- MachineEncryption ----

std::optional<json::value> MachineEncryption::decryptMetadata(std::int64_t version, std::string_view base64) {
    // Same order as the session variant: cache, then decode and open, then validate, and only a
    // success is cached.
    if (auto hit = cache_->getMachineMetadata(id_, version)) return hit;
    auto value = decryptBase64(*encryptor_, base64);
    if (!value) return std::nullopt;
    auto valid = validator_(PayloadKind::MachineMetadata, std::move(*value));
    if (!valid) return std::nullopt;
    cache_->setMachineMetadata(id_, version, *valid);
    return valid;
}

std::optional<json::value> MachineEncryption::decryptDaemonState(std::int64_t version,
                                                                 std::optional<std::string_view> base64) {
    // Absent text returns absent without touching the cache.
    if (!base64) return std::nullopt;
    // A hit returns the cached inner optional, which may be an absent left by an earlier failed
    // open.
    if (auto hit = cache_->getDaemonState(id_, version)) return std::move(*hit);
    auto value = decryptBase64(*encryptor_, *base64);
    // Stored even when absent, so a version that fails is not decrypted again until it is evicted.
    cache_->setDaemonState(id_, version, value);
    return value;
}

// ---- Encryption ----

Key decodeAccountSecret(std::string_view base64url) {
    Bytes decoded = encoding::decodeBase64(base64url, encoding::Base64Variant::Base64Url);
    // The length is read before the buffer is wiped, so the error message can still report it.
    const std::size_t length = decoded.size();
    auto key = Key::fromBytes(decoded);
    // The decoded secret bytes are zeroed whether or not the key was accepted.
    sodium_memzero(decoded.data(), decoded.size());
    // An absent key means the length was rejected; for example, a 31-byte decode throws "Invalid
    // secret key length: 31, expected 32".
    if (!key) throw std::invalid_argument("Invalid secret key length: " + std::to_string(length) + ", expected 32");
    return *key;
}

Encryption Encryption::create(const Key& accountSecret, PayloadValidator validator) {
    Encryption e;
    // The seed is derived from the account secret under its own context and path, then expanded
    // into the box key pair that wraps data keys.
    const Key contentSeed = deriveKey(accountSecret.bytes(), "Zelto EnCoder", {"content"});
    e.contentKeyPair_ = boxKeyPairFromSeed(contentSeed);

    const Key analytics = deriveKey(accountSecret.bytes(), "Zelto Coder", {"analytics", "id"});
    // Eight bytes give sixteen hex characters, and the transform forces lower case, so bytes 0x3F
    // 0xA0 begin "3fa0". Taking unsigned char keeps std::tolower defined for values above 127.
    e.anonID_ = encoding::encodeHex(analytics.bytes().first(8));
    std::transform(e.anonID_.begin(), e.anonID_.end(), e.anonID_.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

    e.legacySecret_ = accountSecret;
    // One secret-box encryptor is shared by every legacy session and machine and by the
    // account-level encryptRaw.
    e.legacyEncryption_ = std::make_shared<SecretBoxEncryption>(accountSecret);
    e.cache_ = std::make_shared<EncryptionCache>();
    // An empty validator falls back to requireObjectPayload, so validator_ is always callable.
    e.validator_ = validator ? std::move(validator) : PayloadValidator(requireObjectPayload);
    return e;
}

std::shared_ptr<const Encryptor> Encryption::openEncryption(const std::optional<Key>& dataKey) const {
    if (dataKey) return std::make_shared<AES256Encryption>(*dataKey);
    return legacyEncryption_;
}

void Encryption::initializeSessions(const std::map<std::string, std::optional<Key>>& sessions) {
    for (const auto& [id, dataKey] : sessions) {
        // An existing id keeps its encryptor even if the map now gives it a different data key.
        if (sessionEncryptions_.contains(id)) continue;
        sessionEncryptions_.emplace(id, std::make_shared<SessionEncryption>(id, openEncryption(dataKey), cache_, validator_));
    }
}

void Encryption::initializeMachines(const std::map<std::string, std::optional<Key>>& machines) {
    for (const auto& [id, dataKey] : machines) {
        if (machineEncryptions_.contains(id)) continue;
        machineEncryptions_.emplace(id, std::make_shared<MachineEncryption>(id, openEncryption(dataKey), cache_, validator_));
    }
}

std::shared_ptr<SessionEncryption> Encryption::getSessionEncryption(std::string_view sessionId) const {
    // The transparent comparator lets a string_view do the lookup without building a std::string;
    // an unknown id yields null.
    const auto it = sessionEncryptions_.find(sessionId);
    return it == sessionEncryptions_.end() ? nullptr : it->second;
}

std::shared_ptr<MachineEncryption> Encryption::getMachineEncryption(std::string_view machineId) const {
    const auto it = machineEncryptions_.find(machineId);
    return it == machineEncryptions_.end() ? nullptr : it->second;
}

void Encryption::removeSessionEncryption(std::string_view sessionId) {
    // The cache is cleared even when no object existed; cached messages survive because they are
    // keyed by message id.
    if (const auto it = sessionEncryptions_.find(sessionId); it != sessionEncryptions_.end()) sessionEncryptions_.erase(it);
    cache_->clearSessionCache(sessionId);
}

std::string Encryption::encryptRaw(const json::value& value) const {
    // Always the legacy secret box, never a data key.
    return encoding::encodeBase64(legacyEncryption_->encryptValue(value));
}

std::optional<json::value> Encryption::decryptRaw(std::string_view base64) const {
    return decryptBase64(*legacyEncryption_, base64);
}

Bytes Encryption::encryptEncryptionKey(const Key& dataKey) const {
    const Bytes box = encryptBox(dataKey.bytes(), contentKeyPair_.publicKey);
    Bytes out;
    out.reserve(1 + box.size());
    // The version byte goes first so that decryptEncryptionKey can reject other formats before
    // trying the box; the total length is 1 + box.size().
    out.push_back(kEnvelopeVersion);
    out.insert(out.end(), box.begin(), box.end());
    return out;
}

std::optional<Key> Encryption::decryptEncryptionKey(std::string_view base64) const {
    const auto decoded = tryDecodeBase64(base64);
    if (!decoded) return std::nullopt;
    const Bytes& wrapped = *decoded;
    // Emptiness is checked before byte 0 is read; a wrong leading byte gives absent rather than an
    // error.
    if (wrapped.empty() || wrapped[0] != kEnvelopeVersion) return std::nullopt;
    // subspan(1) drops the version byte, and only the content private key opens what
    // encryptEncryptionKey sealed to the matching public key.
    const auto opened = decryptBox(std::span<const std::uint8_t>(wrapped).subspan(1), contentKeyPair_.privateKey);
    if (!opened) return std::nullopt;
    return Key::fromBytes(*opened);
}

std::string Encryption::generateId() { return randomUUID(); }

}  // namespace quorvel::crypto
