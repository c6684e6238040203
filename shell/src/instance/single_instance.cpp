/*
 * Keeps one running instance per data directory. `acquire` tries an exclusive `flock` on a lock
 * file. The holder binds a 0600 Unix socket and becomes Primary. A later start instead sends its
 * links over that socket and becomes Forwarded if the primary replies "ok\n", otherwise
 * Unanswered. `serve` hands the listening descriptor to an Asio acceptor whose coroutine takes one
 * connection at a time. It checks the peer's uid, reads to EOF within three seconds, replies, and
 * passes the parsed links to the handler. Both sides derive the same paths from `instancePaths`.
 */
#include "instance/single_instance.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <sodium.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace quorvel::instance {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Every message must begin with this line. Without it, `answer` neither replies nor calls the
// handler, and `parseMessage` yields no links.
constexpr std::string_view kHeader = "quorvel-instance 1\n";
// The read buffer is capped at this size, so a longer message ends the read with an error other
// than EOF and is dropped.
constexpr std::size_t kMaxMessage = 16 * 1024;

// `XDG_RUNTIME_DIR` is used only if it is set and absolute, is a directory owned by the effective
// user, and has no group or other permission bits.
bool privateDirectory(const char* path) {
    struct stat st {};
    return path && path[0] == '/' && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

// An 8-byte BLAKE2b digest as 16 hex characters. This keeps the socket name short however long the
// data directory path is.
std::string shortHash(const std::string& text) {
    unsigned char digest[8];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(text.data()), text.size(), nullptr, 0);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

bool fillAddress(sockaddr_un& address, const std::string& path) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // `sun_path` must hold the path plus its NUL. A path of `sizeof sun_path` bytes or more is
    // refused rather than truncated.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Links travel one per line; one that could break the framing is not a link.
bool sendable(const std::string& link) {
    // An empty link, one over 4096 bytes, or one containing a control character such as '\n' is
    // left out of the message.
    if (link.empty() || link.size() > 4096) return false;
    for (char c : link)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return true;
}

// Connects, sends the message and waits for the instance's "ok".
bool handOver(const std::string& socketPath, const std::string& message) {
    sockaddr_un address{};
    if (!fillAddress(address, socketPath)) return false;
    // The instance may hold the lock but not listen yet: it is starting.
    for (int attempt = 0; attempt < 40; ++attempt) {
        // The 40 connect attempts, 50 ms apart, give the lock holder about two seconds to start
        // listening.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            std::this_thread::sleep_for(50ms);
            continue;
        }
        bool ok = true;
        for (std::size_t sent = 0; ok && sent < message.size();) {
            // `MSG_NOSIGNAL` turns a peer that closed into an error instead of SIGPIPE. EINTR
            // retries the same remainder.
            ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) sent += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        std::string answer;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // Shutting down the write side gives the primary the EOF its read waits for. The reply is
        // then read up to 16 bytes, with the poll timeout recomputed from a 5-second deadline each
        // pass.
        while (ok && answer.size() < 16) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[16];
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        // Only an exact "ok\n" counts. Once a connection succeeds, its outcome is final and no
        // further attempts are made.
        return ok && answer == "ok\n";
    }
    return false;
}

std::vector<std::string> parseMessage(std::string_view text) {
    std::vector<std::string> links;
    if (!text.starts_with(kHeader)) return links;
    text.remove_prefix(kHeader.size());
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Lines not starting with "open " are skipped. A last line without '\n' is still read
        // before the loop stops.
        if (line.starts_with("open ")) links.emplace_back(line.substr(5));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return links;
}

bool fromSameUser(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // `SO_PEERCRED` reports the connecting process's uid, which must equal this process's
    // effective uid.
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.uid == ::geteuid();
}

asio::awaitable<void> answer(std::shared_ptr<asio::local::stream_protocol::socket> socket,
                             SingleInstance::Handler& onStart) {
    // A connection from another user gets no reply. The socket closes when its last `shared_ptr`
    // goes away.
    if (!fromSameUser(socket->native_handle())) co_return;
    asio::steady_timer deadline(socket->get_executor(), 3s);
    // The timer captures the socket so it can close it after three seconds, which aborts a stalled
    // read.
    deadline.async_wait([socket](boost::system::error_code ec) {
        if (!ec) socket->close();
    });
    asio::streambuf buffer(kMaxMessage);
    boost::system::error_code ec;
    co_await asio::async_read(*socket, buffer, asio::redirect_error(asio::use_awaitable, ec));
    deadline.cancel();
    // Only EOF shows the sender finished within both the size cap and the time limit.
    if (ec != asio::error::eof) co_return;  // cut off, too long, or timed out
    std::string text(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
    if (!text.starts_with(kHeader)) co_return;
    // "ok" is written before the handler runs, and a failed write still lets the links through.
    co_await asio::async_write(*socket, asio::buffer(std::string_view("ok\n")), asio::redirect_error(asio::use_awaitable, ec));
    onStart(parseMessage(text));
}

asio::awaitable<void> acceptLoop(std::shared_ptr<asio::local::stream_protocol::acceptor> acceptor,
                                 SingleInstance::Handler onStart) {
    for (;;) {
        boost::system::error_code ec;
        auto socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
        // Cancellation or a closed acceptor ends the loop. Any other accept error just waits for
        // the next connection.
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
        if (ec) continue;
        // One at a time: a start is a rare, small event, and a stalled peer times out.
        co_await answer(std::make_shared<asio::local::stream_protocol::socket>(std::move(socket)), onStart);
    }
}

}  // namespace

InstancePaths instancePaths(const std::string& dataDirectory) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // With a private runtime dir the base becomes "<runtime>/quorvel-<16 hex>". Otherwise it is
    // "<dataDirectory>/instance", giving "instance.sock" and "instance.lock".
    std::string base = privateDirectory(runtime) ? std::string(runtime) + "/quorvel-" + shortHash(dataDirectory)
                                                 : dataDirectory + "/instance";
    return {base + ".sock", base + ".lock"};
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::string& dataDirectory,
                                                        const std::vector<std::string>& links) {
    std::unique_ptr<SingleInstance> self(new SingleInstance());
    // Each early return leaves the role as constructed and holds no lock.
    if (sodium_init() < 0) return self;
    auto paths = instancePaths(dataDirectory);
    sockaddr_un address{};
    if (!fillAddress(address, paths.socket)) return self;

    self->lockFd_ = ::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (self->lockFd_ < 0) return self;
    if (::flock(self->lockFd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(self->lockFd_);
        self->lockFd_ = -1;
        // Any error other than the lock being held elsewhere gives up without contacting anyone.
        if (errno != EWOULDBLOCK && errno != EINTR) return self;
        std::string message(kHeader);
        for (const auto& link : links)
            if (sendable(link)) message += "open " + link + "\n";
        self->role_ = handOver(paths.socket, message) ? Role::Forwarded : Role::Unanswered;
        return self;
    }

    // The lock is ours: whatever socket file is left belongs to an instance that is gone.
    ::unlink(paths.socket.c_str());
    // Unlinking first lets `bind` succeed on a path a dead instance left behind.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return self;
    // Failing `bind`, `chmod` or `listen` releases the lock as well, so a later start can become
    // primary.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(paths.socket.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        ::unlink(paths.socket.c_str());
        ::close(self->lockFd_);
        self->lockFd_ = -1;
        return self;
    }
    self->listenFd_ = fd;
    self->socketPath_ = paths.socket;
    self->role_ = Role::Primary;
    return self;
}

void SingleInstance::serve(asio::any_io_executor executor, Handler onStart) {
    if (role_ != Role::Primary || listenFd_ < 0) return;
    auto acceptor = std::make_shared<asio::local::stream_protocol::acceptor>(executor);
    boost::system::error_code ec;
    acceptor->assign(asio::local::stream_protocol(), listenFd_, ec);
    if (ec) return;
    // From here on the acceptor owns the descriptor, so the destructor must not close it too.
    listenFd_ = -1;  // the acceptor owns it now, and dies with the event loop
    asio::co_spawn(executor, acceptLoop(acceptor, std::move(onStart)), asio::detached);
}

SingleInstance::~SingleInstance() {
    // Only the lock holder owns the socket file. A forwarding instance must not remove the
    // primary's socket.
    if (role_ == Role::Primary) ::unlink(socketPath_.c_str());
    if (listenFd_ >= 0) ::close(listenFd_);
    if (lockFd_ >= 0) ::close(lockFd_);
}

}  // namespace quorvel::instance
