// The account side of a test against the testbed: a token from the relay's
// challenge login, and the session and machine encryption built from the
// account secret and the records the relay lists.
#pragma once

#include "crypto/encryption.hpp"
#include "crypto/keypairs.hpp"
#include "crypto/primitives.hpp"
#include "encoding/base64.hpp"
#include "formats/records.hpp"
#include "net/http_client.hpp"
#include "net/loop.hpp"

#include <boost/json.hpp>

#include <memory>
#include <string>

namespace quorvel::test {

class TestbedAccount {
public:
    TestbedAccount(boost::asio::io_context& io, std::string relayUrl, const std::string& secret)
        : io_(io),
          http_(io.get_executor()),
          url_(std::move(relayUrl)),
          secret_(crypto::decodeAccountSecret(secret)),
          encryption_(std::make_shared<crypto::Encryption>(
              crypto::Encryption::create(secret_, formats::recordPayloadValidator()))) {
        // Login: sign a fresh 32-byte challenge with the key pair grown from the secret.
        const auto keys = crypto::signKeyPairFromSeed(secret_);
        const auto challenge = crypto::randomBytes(32);
        const auto signature = crypto::signDetached(challenge, keys.privateKey);
        auto reply = call("POST", "/v1/auth",
                          boost::json::object{{"challenge", encoding::encodeBase64(challenge)},
                                              {"signature", encoding::encodeBase64(signature)},
                                              {"publicKey", encoding::encodeBase64(keys.publicKey)}},
                          false);
        token_ = std::string(reply.at("token").as_string());
    }

    const std::string& token() const { return token_; }
    const std::shared_ptr<crypto::Encryption>& encryption() const { return encryption_; }
    const crypto::Key& secret() const { return secret_; }

    // GET/POST/DELETE on the relay with the token; the parsed JSON answer (null when empty).
    boost::json::value call(const std::string& method, const std::string& path, boost::json::value body = nullptr,
                            bool authorized = true) {
        net::HttpRequest r;
        r.method = method;
        r.url = url_ + path;
        if (authorized) r.headers.emplace_back("Authorization", "Bearer " + token_);
        if (!body.is_null()) {
            r.headers.emplace_back("Content-Type", "application/json");
            r.body = boost::json::serialize(body);
        }
        auto response = await(io_, http_.request(r));
        if (!response.ok()) throw std::runtime_error(path + ": HTTP " + std::to_string(response.status) + " " + response.body);
        return response.body.empty() ? boost::json::value(nullptr) : boost::json::parse(response.body);
    }

    // The relay's session list, with every session's encryption made known.
    boost::json::array sessions() {
        auto list = call("GET", "/v1/sessions").at("sessions").as_array();
        std::map<std::string, std::optional<crypto::Key>> keys;
        for (const auto& s : list) keys[std::string(s.at("id").as_string())] = dataKeyOf(s.as_object());
        encryption_->initializeSessions(keys);
        return list;
    }
    boost::json::array machines() {
        auto list = call("GET", "/v1/machines").as_array();
        std::map<std::string, std::optional<crypto::Key>> keys;
        for (const auto& m : list) keys[std::string(m.at("id").as_string())] = dataKeyOf(m.as_object());
        encryption_->initializeMachines(keys);
        return list;
    }

    // The data key of a record, unwrapped; nullopt for a legacy record.
    std::optional<crypto::Key> dataKeyOf(const boost::json::object& record) const {
        const auto* wrapped = record.if_contains("dataEncryptionKey");
        if (!wrapped || !wrapped->is_string()) return std::nullopt;
        return encryption_->decryptEncryptionKey(wrapped->as_string());
    }
    // A record's metadata, decrypted (null when it does not open).
    boost::json::value openSealed(const std::string& id, std::string_view sealed, bool machine = false) const {
        std::optional<boost::json::value> v = machine ? encryption_->getMachineEncryption(id)->decryptRaw(sealed)
                                                      : encryption_->getSessionEncryption(id)->decryptRaw(sealed);
        return v ? *v : boost::json::value(nullptr);
    }

private:
    boost::asio::io_context& io_;
    net::HttpClient http_;
    std::string url_;
    crypto::Key secret_;
    std::shared_ptr<crypto::Encryption> encryption_;
    std::string token_;
};

}  // namespace quorvel::test
