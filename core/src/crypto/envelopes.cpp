/*
 * Builds and opens the three envelope layouts, using libsodium for secret box and box and OpenSSL
 * for AES-256-GCM. Value envelopes turn JSON into compact text before sealing. On opening, the
 * plaintext goes into a per-thread scratch buffer, is parsed, and is then wiped. AESGCMKey sets up
 * two cipher contexts with the key once and only resets the IV per record, so one key object
 * serves a whole batch; the one-off helpers build a temporary key on each call. A failed open
 * returns absent rather than throwing.
 */
#include "crypto/envelopes.hpp"

#include "crypto/keypairs.hpp"
#include "crypto/primitives.hpp"
#include "encoding/base64.hpp"
#include "encoding/json_text.hpp"
#include "encoding/utf8.hpp"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace quorvel::crypto {

namespace {

constexpr std::size_t kNonce = crypto_secretbox_NONCEBYTES;  // 24, also the box nonce
constexpr std::size_t kMac = crypto_secretbox_MACBYTES;      // 16
// GCM IV and tag sizes; with the version byte they make kAESGCMOverhead: 1 + 12 + 16 = 29.
constexpr std::size_t kIV = 12;
constexpr std::size_t kTag = 16;

// Box envelopes reuse kNonce, kMac and a literal 32 for the one-time public key, so these
// libsodium sizes must match.
static_assert(crypto_box_NONCEBYTES == kNonce && crypto_box_MACBYTES == kMac && crypto_box_PUBLICKEYBYTES == 32);

std::span<const std::uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The cipher is fetched once: a fetch per call costs more than sealing 1 KB.
const EVP_CIPHER* aes256gcm() {
    // Initialised once per process. A failed fetch caches null, so every later call throws.
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (cipher == nullptr) throw std::runtime_error("AES-256-GCM is not available");
    return cipher;
}

// Plaintext of one value envelope on its way to the JSON parser: one buffer
// per thread instead of one allocation per record. Wiped after each use.
struct Scratch {
    Bytes bytes;
    // The buffer only grows. The span is its first n bytes and stays valid until the next take on
    // this thread, which may reallocate.
    std::span<std::uint8_t> take(std::size_t n) {
        if (bytes.size() < n) bytes.resize(n);
        return {bytes.data(), n};
    }
};
Scratch& scratch() {
    thread_local Scratch s;
    return s;
}

std::optional<boost::json::value> parseAndWipe(std::span<std::uint8_t> plain, encoding::JsonArena* arena) {
    // Parsing must finish before the wipe, because the parser reads straight from the scratch
    // bytes.
    auto value = arena ? encoding::parseJsonBytes(plain, *arena) : encoding::parseJsonBytes(plain);
    sodium_memzero(plain.data(), plain.size());
    return value;
}

int intSize(std::size_t n) {
    // OpenSSL takes lengths as int, so anything above INT32_MAX is refused rather than truncated.
    if (n > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("AES-GCM input too large");
    return static_cast<int>(n);
}

}  // namespace

Bytes sealSecretBox(std::span<const std::uint8_t> plaintext, const Key& key) {
    ensureSodium();
    // crypto_secretbox_easy writes the 16-byte tag ahead of the ciphertext, so a 10-byte plaintext
    // gives 24 + 16 + 10 = 50 bytes.
    Bytes out(kNonce + kMac + plaintext.size());
    randombytes_buf(out.data(), kNonce);
    crypto_secretbox_easy(out.data() + kNonce, plaintext.data(), plaintext.size(), out.data(), key.data());
    return out;
}

std::optional<Bytes> openSecretBox(std::span<const std::uint8_t> envelope, const Key& key) {
    // Fewer than 40 bytes cannot hold the nonce and tag. For example, a 100-byte envelope opens to
    // 60 bytes.
    if (envelope.size() < kNonce + kMac) return std::nullopt;
    ensureSodium();
    Bytes plain(envelope.size() - kNonce - kMac);
    if (crypto_secretbox_open_easy(plain.data(), envelope.data() + kNonce, envelope.size() - kNonce, envelope.data(),
                                   key.data()) != 0)
        return std::nullopt;
    return plain;
}

Bytes encryptSecretBox(const boost::json::value& value, const Key& key) {
    return sealSecretBox(asBytes(encoding::toCompactJson(value)), key);
}

std::optional<boost::json::value> decryptSecretBox(std::span<const std::uint8_t> envelope, const Key& key,
                                                   encoding::JsonArena* arena) {
    if (envelope.size() < kNonce + kMac) return std::nullopt;
    ensureSodium();
    // The plaintext lands in the thread's scratch buffer instead of a fresh Bytes, and it is wiped
    // once parsed.
    auto plain = scratch().take(envelope.size() - kNonce - kMac);
    if (crypto_secretbox_open_easy(plain.data(), envelope.data() + kNonce, envelope.size() - kNonce, envelope.data(),
                                   key.data()) != 0)
        return std::nullopt;
    return parseAndWipe(plain, arena);
}

AESGCMKey::AESGCMKey(const Key& key) : encrypt_(EVP_CIPHER_CTX_new()), decrypt_(EVP_CIPHER_CTX_new()) {
    // Both contexts get the cipher and key now, with no IV; each seal or open supplies the IV. If
    // any step fails, both are freed (free accepts null) and the constructor throws, so no
    // half-built key exists.
    if (encrypt_ == nullptr || decrypt_ == nullptr ||
        EVP_EncryptInit_ex2(encrypt_, aes256gcm(), key.data(), nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex2(decrypt_, aes256gcm(), key.data(), nullptr, nullptr) != 1) {
        EVP_CIPHER_CTX_free(encrypt_);
        EVP_CIPHER_CTX_free(decrypt_);
        throw std::runtime_error("AES-256-GCM key setup failed");
    }
}

// Freeing a context also wipes its key schedule.
AESGCMKey::~AESGCMKey() {
    EVP_CIPHER_CTX_free(encrypt_);
    EVP_CIPHER_CTX_free(decrypt_);
}

void AESGCMKey::sealInto(std::uint8_t* out, std::span<const std::uint8_t> plaintext) const {
    ensureSodium();
    // A fresh random 12-byte IV for every seal, written at the front of the output and then loaded
    // into the context.
    randombytes_buf(out, kIV);
    int len = 0;
    int tail = 0;
    // Null cipher and key keep the existing key schedule and only set the IV. GCM does not pad, so
    // the ciphertext is exactly plaintext.size() bytes and the tag goes right after it.
    if (EVP_EncryptInit_ex2(encrypt_, nullptr, nullptr, out, nullptr) != 1 ||
        EVP_EncryptUpdate(encrypt_, out + kIV, &len, plaintext.data(), intSize(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(encrypt_, out + kIV + len, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(encrypt_, EVP_CTRL_GCM_GET_TAG, kTag, out + kIV + plaintext.size()) != 1)
        throw std::runtime_error("AES-256-GCM encryption failed");
}

Bytes AESGCMKey::seal(std::span<const std::uint8_t> plaintext) const {
    Bytes out(kIV + plaintext.size() + kTag);
    sealInto(out.data(), plaintext);
    return out;
}

bool AESGCMKey::openInto(std::span<const std::uint8_t> sealed, std::uint8_t* out) const {
    if (sealed.size() < kIV + kTag) return false;
    // Example: a 128-byte sealed input has its IV at bytes 0..11, 100 ciphertext bytes, and its
    // tag at bytes 112..127.
    const std::size_t n = sealed.size() - kIV - kTag;
    int len = 0;
    int tail = 0;
    // OpenSSL only reads the tag; the const_cast is for its pre-const signature.
    auto* tag = const_cast<std::uint8_t*>(sealed.data() + kIV + n);
    // Update writes plaintext before the tag is checked, and only DecryptFinal_ex verifies the
    // tag. So `out` holds unchecked bytes whenever this returns false.
    return EVP_DecryptInit_ex2(decrypt_, nullptr, nullptr, sealed.data(), nullptr) == 1 &&
           EVP_DecryptUpdate(decrypt_, out, &len, sealed.data() + kIV, intSize(n)) == 1 &&
           EVP_CIPHER_CTX_ctrl(decrypt_, EVP_CTRL_GCM_SET_TAG, kTag, tag) == 1 &&
           EVP_DecryptFinal_ex(decrypt_, out + len, &tail) == 1;
}

std::optional<Bytes> AESGCMKey::open(std::span<const std::uint8_t> sealed) const {
    if (sealed.size() < kIV + kTag) return std::nullopt;
    Bytes plain(sealed.size() - kIV - kTag);
    if (!openInto(sealed, plain.data())) return std::nullopt;
    return plain;
}

// The one-off forms set up a key with two contexts on every call; for many records, reuse one
// AESGCMKey.
Bytes sealAESGCM(std::span<const std::uint8_t> plaintext, const Key& key) { return AESGCMKey(key).seal(plaintext); }

std::optional<Bytes> openAESGCM(std::span<const std::uint8_t> sealed, const Key& key) {
    return AESGCMKey(key).open(sealed);
}

Bytes encryptAESGCM(const boost::json::value& value, const AESGCMKey& key) {
    const std::string text = encoding::toCompactJson(value);
    Bytes out(kAESGCMOverhead + text.size());
    // Version byte first, then IV | ciphertext | tag from sealInto. For example, a 10-byte JSON
    // text gives 29 + 10 = 39 bytes.
    out[0] = kEnvelopeVersion;
    key.sealInto(out.data() + 1, asBytes(text));
    return out;
}

std::optional<boost::json::value> decryptAESGCM(std::span<const std::uint8_t> envelope, const AESGCMKey& key,
                                                encoding::JsonArena* arena) {
    // An envelope needs at least 29 bytes and version 0x00; any other first byte yields absent,
    // not an error.
    if (envelope.size() < 1 + kIV + kTag || envelope[0] != kEnvelopeVersion) return std::nullopt;
    auto plain = scratch().take(envelope.size() - 1 - kIV - kTag);
    // subspan(1) drops the version byte, so openInto sees the unversioned IV | ciphertext | tag
    // form.
    if (!key.openInto(envelope.subspan(1), plain.data())) {
        sodium_memzero(plain.data(), plain.size());  // a failed tag check leaves the unchecked plaintext
        return std::nullopt;
    }
    return parseAndWipe(plain, arena);
}

std::string encryptAESGCMString(std::string_view text, const Key& key) {
    return encoding::encodeBase64(sealAESGCM(encoding::encodeUTF8(text), key));
}

std::optional<std::string> decryptAESGCMString(std::string_view base64, const Key& key) {
    Bytes sealed;
    try {
        // Malformed base64 counts as not opening, just like a wrong key.
        sealed = encoding::decodeBase64(base64);
    } catch (const encoding::EncodingError&) {
        return std::nullopt;
    }
    const auto plain = openAESGCM(sealed, key);
    if (!plain) return std::nullopt;
    return encoding::decodeUTF8(*plain);
}

Bytes encryptBox(std::span<const std::uint8_t> plaintext, const PublicKey& recipient) {
    ensureSodium();
    PublicKey ephemeralPublic{};
    Key ephemeralPrivate;
    // A new key pair is made for each call. The private half is a Key, so it is wiped when the
    // function returns.
    crypto_box_keypair(ephemeralPublic.data(), ephemeralPrivate.data());
    // Layout: one-time public key 32 | nonce 24 | tag 16 | ciphertext, 72 + n bytes in all.
    Bytes out(32 + kNonce + kMac + plaintext.size());
    std::memcpy(out.data(), ephemeralPublic.data(), 32);
    randombytes_buf(out.data() + 32, kNonce);
    if (crypto_box_easy(out.data() + 32 + kNonce, plaintext.data(), plaintext.size(), out.data() + 32,
                        recipient.data(), ephemeralPrivate.data()) != 0)
        throw std::runtime_error("box encryption failed");
    return out;
}

std::optional<SecureBytes> decryptBox(std::span<const std::uint8_t> envelope, const Key& recipientPrivateKey) {
    if (envelope.size() < kBoxOverhead) return std::nullopt;
    ensureSodium();
    // SecureBytes because the plaintext can be a key; its buffer is wiped when freed.
    SecureBytes plain(envelope.size() - kBoxOverhead);
    // The sender's public key is read from the envelope's first 32 bytes and the nonce from the
    // next 24.
    if (crypto_box_open_easy(plain.data(), envelope.data() + 32 + kNonce, envelope.size() - 32 - kNonce,
                             envelope.data() + 32, envelope.data(), recipientPrivateKey.data()) != 0)
        return std::nullopt;
    return plain;
}

// Derives the whole pair; its private half is wiped when the temporary dies.
PublicKey getPublicKeyForBox(const Key& seed) { return boxKeyPairFromSeed(seed).publicKey; }

}  // namespace quorvel::crypto
