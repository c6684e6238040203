/*
 * Starts the Node socket.io fixture once per test process and lets tests drive it. The constructor
 * forks node with the fixture script, connects to its stdin and stdout through pipes, and reads
 * one JSON line naming the HTTP, HTTPS, WebSocket-only and control ports. control() then POSTs
 * JSON commands to the control port and returns the parsed reply. The child lives while its stdin
 * pipe stays open; the destructor closes that pipe and waits for the child.
 */
#include "socketio_server.hpp"

#include "loop.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvel::test {

namespace fs = std::filesystem;

namespace {

// Absolute, from the build: __FILE__ may be relative when ccache rewrites paths.
fs::path fixturesDir() { return fs::path(QUORVEL_REPO_ROOT) / "core" / "tests" / "fixtures"; }

}  // namespace

// A function-local static, so the fork happens on first use only, and the server is destroyed at
// program exit.
SocketIoServer& SocketIoServer::get() {
    static SocketIoServer server;
    return server;
}

std::string SocketIoServer::testCaPem() {
    std::ifstream in(fixturesDir() / "tls" / "ca.pem");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

SocketIoServer::SocketIoServer() {
    const auto dir = fixturesDir() / "socketio";
    // Fails before forking when the npm dependencies are missing, and names the command that
    // installs them.
    if (!fs::exists(dir / "node_modules" / "socket.io"))
        throw std::runtime_error("socket.io fixture not installed: run npm ci in " + dir.string());
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    const std::string script = (dir / "server.js").string();
    pid_ = fork();
    // In the child, the pipe ends become stdin and stdout and the unused ends are closed; exit
    // code 127 means node could not be run.
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
        execlp("node", "node", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent closes its copy of the write end, so the read below hits end of file if the child
    // exits before writing its line.
    close(in[0]);
    close(out[1]);
    stdinFd_ = in[1];  // the server exits when this closes, even if the tests crash
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    boost::system::error_code ec;
    const auto ports = boost::json::parse(line, ec);
    if (ec || !ports.is_object()) throw std::runtime_error("socket.io fixture did not start: '" + line + "'");
    // at() and as_int64() throw if a port is missing or is not an integer.
    httpPort_ = static_cast<int>(ports.at("http").as_int64());
    httpsPort_ = static_cast<int>(ports.at("https").as_int64());
    webSocketOnlyPort_ = static_cast<int>(ports.at("webSocketOnly").as_int64());
    controlPort_ = static_cast<int>(ports.at("control").as_int64());
}

SocketIoServer::~SocketIoServer() {
    if (stdinFd_ >= 0) close(stdinFd_);
    if (pid_ > 0) {
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

boost::json::value SocketIoServer::control(boost::asio::io_context& io, net::HttpClient& http, boost::json::object body) {
    net::HttpRequest req;
    req.method = "POST";
    req.url = controlUrl();
    req.headers = {{"Content-Type", "application/json"}};
    req.body = boost::json::serialize(body);
    const auto res = await(io, http.request(std::move(req)));
    // Any status other than 200 throws with the server's body, so a bad command fails the calling
    // test.
    if (res.status != 200) throw std::runtime_error("control failed: " + res.body);
    return boost::json::parse(res.body);
}

}  // namespace quorvel::test
