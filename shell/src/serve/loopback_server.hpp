// Browser mode: serves the embedded UI and the bridge (a WebSocket at /bridge)
// on 127.0.0.1 only. The bridge needs the per-launch token; every request is
// checked for a loopback Host and a same-origin Origin, which defeats DNS
// rebinding and cross-site pages.
#pragma once

#include "bridge/bridge.hpp"
#include "embedded/file_table.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>

namespace quorvel::serve {

struct ServerShared;

bool isAllowedHost(std::string_view host, unsigned short port);
// An absent Origin (a non-browser client) is allowed; a present one must be ours.
bool isAllowedOrigin(std::string_view origin, unsigned short port);
// A fresh random token, safe to put in a URL fragment.
std::string makeToken();

class LoopbackServer {
public:
    LoopbackServer(boost::asio::io_context& io, bridge::Bridge& bridge, embedded::FileTable files,
                   unsigned short port, std::string token);
    unsigned short port() const { return port_; }
    std::string url() const;
    void start();

private:
    std::shared_ptr<ServerShared> shared_;
    boost::asio::ip::tcp::acceptor acceptor_;
    unsigned short port_;
};

}  // namespace quorvel::serve
