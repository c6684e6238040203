#include "platform/open_external.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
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
    if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) == 0)
        std::thread([pid] { int status; waitpid(pid, &status, 0); }).detach();
}

}  // namespace quorvel::platform
