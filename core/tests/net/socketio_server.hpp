// The real socket.io server the realtime tests talk to (fixtures/socketio),
// started once per test binary on free 127.0.0.1 ports and steered over HTTP.
#pragma once

#include "net/http_client.hpp"
#include "net/tls.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <string>

namespace quorvel::test {

inline net::HttpRequest makeRequest(std::string method, std::string url, net::Headers headers = {}, std::string body = {}) {
    net::HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers = std::move(headers);
    r.body = std::move(body);
    return r;
}

class SocketIoServer {
public:
    // The shared instance; fails the calling test when node or the fixture's
    // modules are missing (scripts/test.sh installs them).
    static SocketIoServer& get();

    std::string httpUrl() const { return "http://127.0.0.1:" + std::to_string(httpPort_); }
    std::string webSocketOnlyUrl() const { return "http://127.0.0.1:" + std::to_string(webSocketOnlyPort_); }
    std::string httpsUrl(const std::string& host = "localhost") const {
        return "https://" + host + ":" + std::to_string(httpsPort_);
    }
    std::string controlUrl() const { return "http://127.0.0.1:" + std::to_string(controlPort_) + "/control"; }
    static std::string testCaPem();

    // Sends a control action, running `io` meanwhile (some actions need the client's answer).
    boost::json::value control(boost::asio::io_context& io, net::HttpClient& http, boost::json::object body);

    ~SocketIoServer();

private:
    SocketIoServer();
    int pid_ = -1;
    int stdinFd_ = -1;
    int httpPort_ = 0, httpsPort_ = 0, webSocketOnlyPort_ = 0, controlPort_ = 0;
};

}  // namespace quorvel::test
