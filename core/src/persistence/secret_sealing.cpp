/*
 * Seals and opens the secrets inside settings JSON, and single whole texts, with libsodium's
 * XChaCha20-Poly1305. visitSecrets finds each secret string and passes it, with a label and a drop
 * action, to the callback that seal or open supplies. The label goes in as associated data, so a
 * value opens only under the same label it was sealed with. The stored form is kPrefix followed by
 * hex of the nonce, then the ciphertext with its tag. seal and open each change a copy of their
 * input and write at most one log line per call.
 */
#include "persistence/secret_sealing.hpp"

#include "log/dev_log.hpp"

#include <boost/json.hpp>
#include <sodium.h>

#include <functional>
#include <vector>

namespace quorvel::persistence {

namespace json = boost::json;

namespace {

// What to do with one secret value: `value` is the field, `label` binds the
// ciphertext to the kind of field, and `drop` removes the value when it cannot be kept.
using Visitor = std::function<void(json::value& value, std::string_view label, const std::function<void()>& drop)>;

// Visits the top-level inference key, four config fields in each profile, and every environment
// variable value. Each kind is dropped differently: the inference key becomes null, a config field
// is erased, and an environment value becomes "" so the entry keeps its name.
void visitSecrets(json::object& settings, const Visitor& visit) {
    if (auto* key = settings.if_contains("inferenceOpenAIKey"); key && key->is_string())
        visit(*key, "inferenceOpenAIKey", [key] { *key = nullptr; });
    auto* profiles = settings.if_contains("profiles");
    if (!profiles || !profiles->is_array()) return;
    // Each pair gives a label of the form "config.field", for example "openaiConfig.apiKey".
    static constexpr std::pair<std::string_view, std::string_view> kConfigSecrets[] = {
        {"anthropicConfig", "authToken"},
        {"openaiConfig", "apiKey"},
        {"azureOpenAIConfig", "apiKey"},
        {"togetherAIConfig", "apiKey"},
    };
    for (auto& profile : profiles->as_array()) {
        if (!profile.is_object()) continue;
        auto& p = profile.as_object();
        for (auto [config, field] : kConfigSecrets) {
            auto* record = p.if_contains(config);
            if (!record || !record->is_object()) continue;
            auto& r = record->as_object();
            auto* value = r.if_contains(field);
            if (!value || !value->is_string()) continue;
            std::string label = std::string(config) + "." + std::string(field);
            visit(*value, label, [&r, name = field] { r.erase(name); });
        }
        // Environment values carry tokens under any name the user picks, so every
        // value is treated as a secret.
        auto* variables = p.if_contains("environmentVariables");
        if (!variables || !variables->is_array()) continue;
        for (auto& entry : variables->as_array()) {
            if (!entry.is_object()) continue;
            auto* value = entry.as_object().if_contains("value");
            if (!value || !value->is_string()) continue;
            visit(*value, "environmentVariables.value", [value] { *value = ""; });
        }
    }
}

// Hex keeps the stored form plain ASCII; the values are short keys and tokens.
std::string toHex(const std::vector<unsigned char>& bytes) {
    // sodium_bin2hex writes a terminating NUL, so the buffer holds 2n+1 chars and pop_back removes
    // that NUL.
    std::string out(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
    out.pop_back();
    return out;
}

// Rejects text that is not hex, or that sodium_hex2bin does not consume whole (end short of the
// text's end), instead of returning a partial decode.
std::optional<std::vector<unsigned char>> fromHex(std::string_view text) {
    std::vector<unsigned char> out(text.size() / 2 + 1);
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

// The random nonce sits at the front of the buffer, and the ciphertext and tag follow it. A fresh
// nonce per call means sealing the same value twice gives different text.
std::string sealValue(const SealingKey& key, std::string_view plain, std::string_view label) {
    constexpr auto kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
    std::vector<unsigned char> out(kNonce + plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    randombytes_buf(out.data(), kNonce);
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kNonce, &written,
                                               reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                               reinterpret_cast<const unsigned char*>(label.data()), label.size(),
                                               nullptr, out.data(), key.data());
    out.resize(kNonce + written);
    return std::string(SecretSealer::kPrefix) + toHex(out);
}

std::optional<std::string> openValue(const SealingKey& key, std::string_view sealed, std::string_view label) {
    constexpr auto kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
    auto bytes = fromHex(sealed);
    // Anything shorter than a nonce plus a tag cannot be valid; this check also keeps the size
    // arithmetic below from going negative.
    if (!bytes || bytes->size() < kNonce + crypto_aead_xchacha20poly1305_ietf_ABYTES) return std::nullopt;
    std::string plain(bytes->size() - kNonce - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
    unsigned long long length = 0;
    // Fails, and gives nullopt, on a wrong key, a different label, or any changed byte.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &length, nullptr,
                                                   bytes->data() + kNonce, bytes->size() - kNonce,
                                                   reinterpret_cast<const unsigned char*>(label.data()), label.size(),
                                                   bytes->data(), key.data()) != 0)
        return std::nullopt;
    plain.resize(length);
    return plain;
}

}  // namespace

// The KDF context and subkey id are fixed, so the same account secret always derives the same key.
// The static_assert ties the account secret's size to libsodium's master key size.
SealingKey deriveSealingKey(const std::array<unsigned char, 32>& accountSecret) {
    static_assert(crypto_kdf_KEYBYTES == 32);
    SealingKey key{};
    crypto_kdf_derive_from_key(key.data(), key.size(), 1, "qvsettng", accountSecret.data());
    return key;
}

json::object SecretSealer::seal(const json::object& settings) const {
    json::object out = settings;
    bool dropped = false;
    visitSecrets(out, [&](json::value& value, std::string_view label, const std::function<void()>& drop) {
        std::string_view plain = value.as_string();
        // Empty values are neither sealed nor dropped; they are stored as they are.
        if (plain.empty()) return;
        if (!key_) {
            drop();
            dropped = true;
            return;
        }
        value = sealValue(*key_, plain, label);
    });
    if (dropped) log::devLog().append("settings: no storage key; secrets were left out of the stored settings");
    return out;
}

json::object SecretSealer::open(const json::object& stored) const {
    json::object out = stored;
    bool dropped = false;
    visitSecrets(out, [&](json::value& value, std::string_view label, const std::function<void()>& drop) {
        std::string_view text = value.as_string();
        // A value stored before sealing existed reads as it is; the next save seals it.
        if (!text.starts_with(kPrefix)) return;
        std::optional<std::string> plain;
        // Without a key, plain stays empty and the value is dropped, the same as a failed
        // decryption.
        if (key_) plain = openValue(*key_, text.substr(kPrefix.size()), label);
        if (plain) {
            value = *plain;
        } else {
            drop();
            dropped = true;
        }
    });
    if (dropped) log::devLog().append("settings: stored secrets could not be decrypted and were dropped");
    return out;
}

// Unlike seal, nothing is dropped or logged here; the caller decides what to do with nullopt.
std::optional<std::string> SecretSealer::sealText(std::string_view plain, std::string_view label) const {
    if (!key_) return std::nullopt;
    return sealValue(*key_, plain, label);
}

std::optional<std::string> SecretSealer::openText(std::string_view stored, std::string_view label) const {
    // Unprefixed text gives nullopt here, whereas open passes it through.
    if (!key_ || !stored.starts_with(kPrefix)) return std::nullopt;
    return openValue(*key_, stored.substr(kPrefix.size()), label);
}

}  // namespace quorvel::persistence
