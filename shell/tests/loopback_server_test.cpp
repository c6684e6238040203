// Browser mode's server as another local process sees it: anyone on the machine
// can connect to 127.0.0.1, with or without the token.
#include "bridge/bridge.hpp"
#include "serve/loopback_server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

using namespace quorvel;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr const char* kToken = "0123456789abcdef";

// The server on its own thread, as in `--serve`; its bridge knows no methods, so
// every request is answered with an error that echoes the request's id.
struct Server {
    asio::io_context io;
    bridge::Bridge bridge{io.get_executor()};
    serve::LoopbackServer server;
    std::thread thread;

    explicit Server(serve::ServerLimits limits) : server(io, bridge, embedded::FileTable(), 0, kToken, limits) {
        server.start();
        thread = std::thread([this] { io.run(); });
    }
    ~Server() {
        io.stop();
        thread.join();
    }
    unsigned short port() const { return server.port(); }
};

struct Client {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};

    // A small receive buffer makes "stops reading" show after little data.
    explicit Client(unsigned short port, int receiveBuffer = 0) {
        auto& socket = ws.next_layer();
        socket.open(tcp::v4());
        if (receiveBuffer) socket.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
        ws.handshake("127.0.0.1:" + std::to_string(port), "/bridge");
    }

    struct Outcome {
        int messages = 0;
        bool closed = false;  // by the server, within the time given
        boost::system::error_code error;
    };
    // Reads until the server ends the connection or `limit` passes.
    Outcome readUntilClosed(std::chrono::milliseconds limit) {
        Outcome out;
        beast::flat_buffer buffer;
        bool timedOut = false;
        std::function<void()> next = [&] {
            ws.async_read(buffer, [&](boost::system::error_code ec, std::size_t) {
                if (ec) {
                    out.closed = !timedOut;
                    out.error = ec;
                    return;
                }
                ++out.messages;
                buffer.consume(buffer.size());
                next();
            });
        };
        next();
        io.restart();
        io.run_for(limit);
        if (!io.stopped()) {
            timedOut = true;
            beast::get_lowest_layer(ws).cancel();
            io.restart();
            io.run();
        }
        return out;
    }
};

void sendGet(tcp::socket& socket, unsigned short port) {
    std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    asio::write(socket, asio::buffer(request));
}

// The first line of the answer, or "" if none came in time.
std::string statusLine(tcp::socket& socket, asio::io_context& io, std::chrono::milliseconds limit) {
    std::string answer;
    asio::async_read_until(socket, asio::dynamic_buffer(answer), "\r\n", [](boost::system::error_code, std::size_t) {});
    io.restart();
    io.run_for(limit);
    if (!io.stopped()) {
        socket.cancel();
        io.restart();
        io.run();
    }
    auto end = answer.find("\r\n");
    return end == std::string::npos ? std::string() : answer.substr(0, end);
}

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

TEST(LoopbackServer, BeforeTheTokenOnlyOneSmallMessageWithinTheDeadline) {
    serve::ServerLimits limits;
    limits.tokenTimeout = 300ms;
    limits.maxTokenMessage = 1024;
    Server server(limits);

    {  // Silent, though it answers pings: closed at the deadline.
        Client silent(server.port());
        auto start = std::chrono::steady_clock::now();
        auto outcome = silent.readUntilClosed(5s);
        EXPECT_TRUE(outcome.closed);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    }
    {  // A first message larger than any token is refused as it arrives, not buffered:
       // closed long before a patient deadline. The server may close while the client
       // is still writing, so the write itself may end with a broken pipe.
        serve::ServerLimits patientLimits = limits;
        patientLimits.tokenTimeout = 30s;
        Server patient(patientLimits);
        Client large(patient.port());
        const auto start = std::chrono::steady_clock::now();
        beast::error_code written;
        large.ws.write(asio::buffer(std::string(64 * 1024, 'x')), written);
        if (!written) {
            auto outcome = large.readUntilClosed(5s);
            EXPECT_TRUE(outcome.closed);
            EXPECT_EQ(large.ws.reason().code, websocket::close_code::too_big);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
    {  // A wrong token.
        Client wrong(server.port());
        wrong.ws.write(asio::buffer(std::string(R"({"token":"fedcba9876543210"})")));
        EXPECT_TRUE(wrong.readUntilClosed(5s).closed);
        EXPECT_EQ(wrong.ws.reason().code, websocket::close_code::policy_error);
    }
    {  // With the token, the connection outlives the deadline and large messages pass.
        Client page(server.port());
        page.ws.write(asio::buffer(std::string(R"({"token":")") + kToken + "\"}"));
        std::this_thread::sleep_for(500ms);
        page.ws.write(asio::buffer(R"({"id":")" + std::string(8 * 1024, 'i') + R"(","method":"nothing.here"})"));
        beast::flat_buffer buffer;
        page.ws.read(buffer);
        EXPECT_NE(beast::buffers_to_string(buffer.data()).find("Unknown bridge method"), std::string::npos);
    }
}

TEST(LoopbackServer, APageThatStopsReadingIsDroppedInsteadOfQueuingWithoutBound) {
    serve::ServerLimits limits;
    limits.maxQueuedBytes = 256 * 1024;
    Server server(limits);
    Client page(server.port(), 4096);
    page.ws.write(asio::buffer(std::string(R"({"token":")") + kToken + "\"}"));
    // Each request is answered with its 32 kB id: 6 MB of replies that nobody reads,
    // far more than the socket buffers hold.
    const int requests = 200;
    std::string request = R"({"id":")" + std::string(32 * 1024, 'i') + R"(","method":"nothing.here"})";
    // Once the server has had enough, writing fails too.
    boost::system::error_code writeError;
    for (int i = 0; i < requests && !writeError; ++i) page.ws.write(asio::buffer(request), writeError);
    std::this_thread::sleep_for(300ms);
    auto outcome = page.readUntilClosed(10s);
    EXPECT_TRUE(outcome.closed);
    EXPECT_LT(outcome.messages, requests);
}

TEST(LoopbackServer, ConcurrentConnectionsAreCapped) {
    serve::ServerLimits limits;
    limits.maxConnections = 2;
    Server server(limits);
    asio::io_context io;
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), server.port());
    tcp::socket first(io), second(io), third(io);
    first.connect(at);
    second.connect(at);
    third.connect(at);  // completes in the kernel's backlog
    sendGet(third, server.port());
    EXPECT_EQ(statusLine(third, io, 400ms), "");
    first.close();
    EXPECT_EQ(statusLine(third, io, 5s), "HTTP/1.1 404 Not Found");
}

// Out of file descriptors, the pending connection cannot be accepted and stays
// queued: the server must wait before trying again, not spin a core.
TEST(LoopbackServer, AcceptBacksOffWhenOutOfFileDescriptors) {
    Server server(serve::ServerLimits{});
    asio::io_context io;
    // One served request first: the sanitizer's type check probes memory through a
    // pipe the first time it meets a type, and cannot while no descriptor is left;
    // by then the server thread must have met every type it uses.
    {
        tcp::socket warm(io);
        warm.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
        sendGet(warm, server.port());
        ASSERT_EQ(statusLine(warm, io, 5s), "HTTP/1.1 404 Not Found");
        // ...and has closed it: the server ends its side once ours has ended.
        warm.shutdown(tcp::socket::shutdown_send);
        boost::system::error_code ended;
        std::array<char, 512> sink{};
        while (!ended) warm.read_some(asio::buffer(sink), ended);
        std::this_thread::sleep_for(100ms);
    }
    // The failed accept's text, met here for the same reason (the check's cache is shared).
    (void)boost::system::error_code(EMFILE, asio::error::get_system_category()).message();
    tcp::socket client(io);
    client.open(tcp::v4());  // its descriptor exists before the rest run out

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(highest) + 32;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);

    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    double before = cpuSeconds();
    std::this_thread::sleep_for(600ms);
    double used = cpuSeconds() - before;

    for (int fd : filler) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_FALSE(filler.empty());
    EXPECT_LT(used, 0.2) << "the accept loop spun";
    // Once descriptors are free again, the waiting connection is served.
    sendGet(client, server.port());
    EXPECT_EQ(statusLine(client, io, 5s), "HTTP/1.1 404 Not Found");
}
