// A fresh account on the testbed relay: a random secret, signed in through the
// relay's challenge endpoint the way a client proves it holds the secret.
#pragma once

#include "auth/token_storage.hpp"
#include "net/http_client.hpp"
#include "net/loop.hpp"
#include "test_credentials.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <sodium.h>

#include <array>
#include <stdexcept>
#include <string>

namespace quorvel::test {

// Encodes bytes as standard padded base64. sodium_base64_encoded_len counts a terminating NUL, so
// the buffer is one byte longer than the text, and pop_back drops that NUL. For example, 32 bytes
// give a length of 45 and leave 44 characters.
inline std::string b64(const unsigned char* bytes, std::size_t size) {
    std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();
    return out;
}

// A token for the account of `secret` (base64url of 32 bytes).
inline std::string relayToken(boost::asio::io_context& io, const std::string& relayUrl, const std::string& secret) {
    // The decoded secret is used directly as the Ed25519 seed, so the same secret always yields
    // the same public key, which the relay sees as the same account.
    const auto seed = auth::decodeAccountSecret(secret);
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    std::array<unsigned char, 32> challenge{};
    // The client picks the challenge itself; nothing is fetched from the relay before the single
    // POST.
    randombytes_buf(challenge.data(), challenge.size());
    std::array<unsigned char, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, challenge.data(), challenge.size(), sk.data());
    // The secret key is wiped as soon as the signature exists. Only the challenge, the signature
    // and the public key leave this function.
    sodium_memzero(sk.data(), sk.size());

    net::HttpClient http(io.get_executor());
    net::HttpRequest request;
    request.method = "POST";
    request.url = relayUrl + "/v1/auth";
    request.headers.emplace_back("Content-Type", "application/json");
    // All three fields use the padded standard alphabet from b64, not the base64url form the
    // secret itself is written in.
    request.body = boost::json::serialize(boost::json::object{{"challenge", b64(challenge.data(), challenge.size())},
                                                              {"signature", b64(signature.data(), signature.size())},
                                                              {"publicKey", b64(pk.data(), pk.size())}});
    const auto response = await(io, http.request(request));
    const auto body = boost::json::parse(response.body);
    // A non-200 status and a reply without "token" are both treated as a refusal, and the raw body
    // goes into the exception text.
    if (response.status != 200 || !body.as_object().contains("token"))
        throw std::runtime_error("relay refused the sign-in: " + response.body);
    return std::string(body.at("token").as_string());
}

// Returns 32 random bytes as unpadded base64url (43 characters), which is the form relayToken
// expects for its secret.
inline std::string randomSecret() {
    std::string bytes(32, '\0');
    randombytes_buf(bytes.data(), bytes.size());
    return b64url(bytes);
}

}  // namespace quorvel::test
