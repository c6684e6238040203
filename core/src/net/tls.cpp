/*
 * Builds a client TLS context that requires TLS 1.2 or newer, trusts the default verify paths plus
 * an optional extra PEM authority, and verifies peers.
 */
#include "net/tls.hpp"

#include <openssl/ssl.h>

namespace quorvel::net {

namespace ssl = boost::asio::ssl;

std::shared_ptr<ssl::context> makeTlsContext(const std::string& extraCaPem) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->set_default_verify_paths();
    if (!extraCaPem.empty()) ctx->add_certificate_authority(boost::asio::buffer(extraCaPem));
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
}

}  // namespace quorvel::net
