/*
 * Resolves the per-user data and cache directories under XDG variables or home-based defaults,
 * appends "quorvel", and creates each one as a 0700 directory.
 */
#include "platform/paths.hpp"

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <unistd.h>

namespace quorvel::platform {

namespace {

std::string home() {
    // Falls back from HOME to the password entry, then to "/tmp".
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = getpwuid(getuid())) return pw->pw_dir;
    return "/tmp";
}

std::string ensure(const std::string& base, const char* fallback) {
    std::string root = base.empty() ? home() + fallback : base;
    return privateDirectory(root + "/quorvel");
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    // XDG says relative paths are invalid and must be ignored.
    return v && v[0] == '/' ? v : "";
}

}  // namespace

std::string privateDirectory(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    // Both steps report through ec and do not throw, so a failure still returns path unchanged.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
    return path;
}

std::string dataDirectory() { return ensure(env("XDG_DATA_HOME"), "/.local/share"); }
std::string cacheDirectory() { return ensure(env("XDG_CACHE_HOME"), "/.cache"); }

}  // namespace quorvel::platform
