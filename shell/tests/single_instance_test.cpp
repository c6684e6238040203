// A second start hands its links to the running instance and is told to exit.
#include "instance/single_instance.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

using namespace quorvel::instance;
using namespace std::chrono_literals;

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-instance-XXXXXX").string();
        path = ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

}  // namespace

TEST(SingleInstance, LaterStartsHandTheirLinksToTheFirst) {
    TempDir data, runtime;
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    std::string savedRuntime = saved ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);  // mkdtemp makes it 0700

    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::mutex mutex;
    std::vector<std::vector<std::string>> received;
    {
        auto first = SingleInstance::acquire(data.path, {});
        ASSERT_EQ(first->role(), SingleInstance::Role::Primary);
        EXPECT_TRUE(first->socketPath().starts_with(runtime.path + "/quorvel-")) << first->socketPath();
        first->serve(io.get_executor(), [&](std::vector<std::string> links) {
            std::lock_guard lock(mutex);
            received.push_back(std::move(links));
        });
        std::thread loop([&] { io.run(); });

        auto second = SingleInstance::acquire(data.path, {"quorvel://terminal?abc", "bad\nline", "quorvel://x y"});
        EXPECT_EQ(second->role(), SingleInstance::Role::Forwarded);
        auto third = SingleInstance::acquire(data.path, {});
        EXPECT_EQ(third->role(), SingleInstance::Role::Forwarded);
        // Another data folder is another instance.
        TempDir other;
        EXPECT_EQ(SingleInstance::acquire(other.path, {})->role(), SingleInstance::Role::Primary);

        work.reset();
        io.stop();
        loop.join();
        std::lock_guard lock(mutex);
        ASSERT_EQ(received.size(), 2u);
        EXPECT_EQ(received[0], (std::vector<std::string>{"quorvel://terminal?abc", "quorvel://x y"}));
        EXPECT_TRUE(received[1].empty());
    }
    // The first is gone (its socket file may linger after a crash): the next start takes over.
    EXPECT_EQ(SingleInstance::acquire(data.path, {})->role(), SingleInstance::Role::Primary);

    // Without a private runtime folder the data folder holds the socket.
    ::setenv("XDG_RUNTIME_DIR", "relative/path", 1);
    EXPECT_EQ(instancePaths(data.path).socket, data.path + "/instance.sock");
    if (saved) ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
}
