// Browser mode: serves the embedded UI and the bridge (a WebSocket at /bridge)
// on 127.0.0.1 only. The bridge needs the per-launch token; every request is
// checked for a loopback Host and a same-origin Origin, which defeats DNS
// rebinding and cross-site pages.
#pragma once

#include "bridge/bridge.hpp"
#include "embedded/file_table.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace quorvel::serve {

struct ServerShared;

bool isAllowedHost(std::string_view host, unsigned short port);
// An absent Origin (a non-browser client) is allowed; a present one must be ours.
bool isAllowedOrigin(std::string_view origin, unsigned short port);
// A fresh random token, safe to put in a URL fragment.
std::string makeToken();

// What one local process may make the server hold. Anyone on the machine can
// connect to 127.0.0.1, token or not.
struct ServerLimits {
    std::size_t maxConnections = 64;
    // Before the token: one small message, soon.
    std::chrono::milliseconds tokenTimeout{5000};
    std::size_t maxTokenMessage = 1024;
    std::size_t maxMessage = 16 * 1024 * 1024;
    // Replies and events waiting for a page that does not read; past this the page is dropped.
    std::size_t maxQueuedBytes = 32 * 1024 * 1024;
    // Accept failures (out of file descriptors) are retried after a growing pause.
    std::chrono::milliseconds acceptRetryMin{50};
    std::chrono::milliseconds acceptRetryMax{1000};
};

class LoopbackServer {
public:
    LoopbackServer(boost::asio::io_context& io, bridge::Bridge& bridge, embedded::FileTable files,
                   unsigned short port, std::string token, ServerLimits limits = {});
    unsigned short port() const { return port_; }
    std::string url() const;
    void start();

private:
    std::shared_ptr<ServerShared> shared_;
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_;
};

}  // namespace quorvel::serve
