#include "platform/open_external.hpp"

#include "platform/file_modes.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <mutex>
#include <thread>

extern char** environ;

namespace quorvel::platform {

void openExternal(const std::string& url) {
    // Tests point QUORVEL_OPEN_EXTERNAL at a recorder instead of a real browser.
    const char* override = std::getenv("QUORVEL_OPEN_EXTERNAL");
    std::string program = override && *override ? override : "xdg-open";
    std::string arg = url;
    char* argv[] = {program.data(), arg.data(), nullptr};
    pid_t pid;
    int spawned;
    if (auto mask = launchFileMask()) {
        // The browser started from here is the user's, not ours: it gets the mask
        // the user gave us. posix_spawn has no attribute for it, so the child
        // inherits it from this brief swap (serialised; only this code changes it).
        static std::mutex swapping;
        std::lock_guard lock(swapping);
        mode_t own = ::umask(*mask);
        spawned = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
        ::umask(own);
    } else {
        spawned = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    }
    if (spawned == 0) std::thread([pid] { int status; waitpid(pid, &status, 0); }).detach();
}

}  // namespace quorvel::platform
