// The relay's sign-in and linking calls. An account is its 32-byte secret:
// whoever signs a fresh challenge with the Ed25519 key grown from it gets a
// token, so creating an account and restoring one are the same call.
//
// Linking hands the secret (or, to new terminals, only the content public key)
// to another device inside a Box envelope for that device's one-time key.
#pragma once

#include "crypto/keypairs.hpp"
#include "encoding/bytes.hpp"
#include "net/http_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace quorvel::auth {

// Where the calls go: the HTTP client and the server's base URL.
struct AuthEndpoint {
    net::HttpClient* http = nullptr;
    std::string serverUrl;
};

struct AuthChallenge {
    encoding::Bytes challenge;  // 32 random bytes
    crypto::Signature signature;
    crypto::PublicKey publicKey;
};
AuthChallenge authChallenge(const crypto::Key& secret);

// POST /v1/auth. Throws server::ApiError or boost::system::system_error.
boost::asio::awaitable<std::string> authGetToken(AuthEndpoint endpoint, crypto::Key secret);

// A one-time box key pair for a device waiting to be linked.
crypto::BoxKeyPair generateAuthKeyPair();

// Registers the link request; false on any failure.
boost::asio::awaitable<bool> authQRStart(AuthEndpoint endpoint, crypto::BoxKeyPair keys);

// Ends a linking wait: tested before each attempt (a request already sent
// completes first), and cuts the pause between attempts short.
class LinkWaitCancellation {
public:
    explicit LinkWaitCancellation(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {}
    void cancel() {
        cancelled_ = true;
        timer_.cancel();
    }
    bool cancelled() const { return cancelled_; }
    boost::asio::awaitable<void> pause(std::chrono::milliseconds span);

private:
    bool cancelled_ = false;
    boost::asio::steady_timer timer_;
};

struct LinkResult {
    crypto::Key secret;
    std::string token;
};

inline constexpr std::chrono::milliseconds kLinkPollInterval{1000};

// Polls the link request once a second until another device answers it.
// Absent when cancelled, when a call fails, or when the answer does not open
// to a 32-byte secret. `onProgress` gets the attempt number (0, 1, 2, ...).
boost::asio::awaitable<std::optional<LinkResult>> authQRWait(AuthEndpoint endpoint,
                                                             crypto::BoxKeyPair keys,
                                                             std::function<void(int attempt)> onProgress,
                                                             LinkWaitCancellation& cancellation,
                                                             std::chrono::milliseconds interval = kLinkPollInterval);

// POST /v1/auth/account/response: answers a waiting device. Throws on failure.
boost::asio::awaitable<void> authAccountApprove(AuthEndpoint endpoint, std::string token,
                                                crypto::PublicKey devicePublicKey,
                                                encoding::Bytes response);

// The two answers a terminal may get: version 1 carries the account secret,
// version 2 only 0x00 followed by the content public key (33 bytes).
struct TerminalResponses {
    encoding::Bytes v1;
    encoding::Bytes v2;
};
TerminalResponses terminalResponses(const crypto::Key& secret, const crypto::PublicKey& contentDataKey,
                                    const crypto::PublicKey& terminalPublicKey);

// Checks the terminal's request: "not_found" or "authorized" send nothing;
// "pending" gets the version-2 answer when the terminal supports it, else
// version 1. Throws on failure.
boost::asio::awaitable<void> authApprove(AuthEndpoint endpoint, std::string token,
                                         crypto::PublicKey terminalPublicKey, encoding::Bytes v1,
                                         encoding::Bytes v2);

}  // namespace quorvel::auth
