// One running app per data folder (so, per user): a second start hands its
// links to the running instance over a Unix socket and exits. A socket works
// where no session bus does (headless runs, tests) and needs no D-Bus name.
//
// The socket and its lock live in $XDG_RUNTIME_DIR (private to the user by
// definition), named after a hash of the data folder; without a runtime
// folder, in the data folder itself (mode 0700). Only processes of the same
// user are heard (SO_PEERCRED).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::instance {

class SingleInstance {
public:
    enum class Role {
        Primary,     // this process is the instance; serve() hears later starts
        Forwarded,   // another instance took the message; this process should exit
        Standalone,  // no socket could be set up: run without uniqueness
        Unanswered,  // another instance holds the lock but did not take the message
    };

    // `links` are handed to the running instance, if there is one (none: it just comes to the front).
    static std::unique_ptr<SingleInstance> acquire(const std::string& dataDirectory, const std::vector<std::string>& links);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    Role role() const { return role_; }
    const std::string& socketPath() const { return socketPath_; }

    // Primary only: serves hand-offs on `executor`; `onStart` gets the links of
    // each later start (possibly none) on that executor's thread.
    using Handler = std::function<void(std::vector<std::string> links)>;
    void serve(boost::asio::any_io_executor executor, Handler onStart);

private:
    SingleInstance() = default;
    struct Server;

    Role role_ = Role::Standalone;
    std::string socketPath_;
    int lockFd_ = -1;
    int listenFd_ = -1;
    std::shared_ptr<Server> server_;
};

// The socket and lock paths for a data folder (exposed for tests).
struct InstancePaths {
    std::string socket;
    std::string lock;
};
InstancePaths instancePaths(const std::string& dataDirectory);

}  // namespace quorvel::instance
