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
constexpr std::size_t kIV = 12;
constexpr std::size_t kTag = 16;

static_assert(crypto_box_NONCEBYTES == kNonce && crypto_box_MACBYTES == kMac && crypto_box_PUBLICKEYBYTES == 32);

std::span<const std::uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The cipher is fetched once: a fetch per call costs more than sealing 1 KB.
const EVP_CIPHER* aes256gcm() {
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (cipher == nullptr) throw std::runtime_error("AES-256-GCM is not available");
    return cipher;
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

CipherCtx newCtx() {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw std::bad_alloc();
    return ctx;
}

int intSize(std::size_t n) {
    if (n > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("AES-GCM input too large");
    return static_cast<int>(n);
}

// Writes IV | ciphertext | tag to `out`, which has room for all of it.
void sealAESGCMInto(std::uint8_t* out, std::span<const std::uint8_t> plaintext, const Key& key) {
    ensureSodium();
    randombytes_buf(out, kIV);
    const CipherCtx ctx = newCtx();
    int len = 0;
    int tail = 0;
    if (EVP_EncryptInit_ex2(ctx.get(), aes256gcm(), key.data(), out, nullptr) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out + kIV, &len, plaintext.data(), intSize(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out + kIV + len, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, out + kIV + plaintext.size()) != 1)
        throw std::runtime_error("AES-256-GCM encryption failed");
}

}  // namespace

Bytes sealSecretBox(std::span<const std::uint8_t> plaintext, const Key& key) {
    ensureSodium();
    Bytes out(kNonce + kMac + plaintext.size());
    randombytes_buf(out.data(), kNonce);
    crypto_secretbox_easy(out.data() + kNonce, plaintext.data(), plaintext.size(), out.data(), key.data());
    return out;
}

std::optional<Bytes> openSecretBox(std::span<const std::uint8_t> envelope, const Key& key) {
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

std::optional<boost::json::value> decryptSecretBox(std::span<const std::uint8_t> envelope, const Key& key) {
    const auto plain = openSecretBox(envelope, key);
    if (!plain) return std::nullopt;
    return encoding::parseJsonBytes(*plain);
}

Bytes sealAESGCM(std::span<const std::uint8_t> plaintext, const Key& key) {
    Bytes out(kIV + plaintext.size() + kTag);
    sealAESGCMInto(out.data(), plaintext, key);
    return out;
}

std::optional<Bytes> openAESGCM(std::span<const std::uint8_t> sealed, const Key& key) {
    if (sealed.size() < kIV + kTag) return std::nullopt;
    const std::size_t n = sealed.size() - kIV - kTag;
    Bytes plain(n);
    const CipherCtx ctx = newCtx();
    int len = 0;
    int tail = 0;
    // OpenSSL only reads the tag; the const_cast is for its pre-const signature.
    auto* tag = const_cast<std::uint8_t*>(sealed.data() + kIV + n);
    if (EVP_DecryptInit_ex2(ctx.get(), aes256gcm(), key.data(), sealed.data(), nullptr) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain.data(), &len, sealed.data() + kIV, intSize(n)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &tail) != 1)
        return std::nullopt;
    return plain;
}

Bytes encryptAESGCM(const boost::json::value& value, const Key& key) {
    const std::string text = encoding::toCompactJson(value);
    Bytes out(kAESGCMOverhead + text.size());
    out[0] = kEnvelopeVersion;
    sealAESGCMInto(out.data() + 1, asBytes(text), key);
    return out;
}

std::optional<boost::json::value> decryptAESGCM(std::span<const std::uint8_t> envelope, const Key& key) {
    if (envelope.empty() || envelope[0] != kEnvelopeVersion) return std::nullopt;
    const auto plain = openAESGCM(envelope.subspan(1), key);
    if (!plain) return std::nullopt;
    return encoding::parseJsonBytes(*plain);
}

std::string encryptAESGCMString(std::string_view text, const Key& key) {
    return encoding::encodeBase64(sealAESGCM(encoding::encodeUTF8(text), key));
}

std::optional<std::string> decryptAESGCMString(std::string_view base64, const Key& key) {
    Bytes sealed;
    try {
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
    crypto_box_keypair(ephemeralPublic.data(), ephemeralPrivate.data());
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
    SecureBytes plain(envelope.size() - kBoxOverhead);
    if (crypto_box_open_easy(plain.data(), envelope.data() + 32 + kNonce, envelope.size() - 32 - kNonce,
                             envelope.data() + 32, envelope.data(), recipientPrivateKey.data()) != 0)
        return std::nullopt;
    return plain;
}

PublicKey getPublicKeyForBox(const Key& seed) { return boxKeyPairFromSeed(seed).publicKey; }

}  // namespace quorvel::crypto
