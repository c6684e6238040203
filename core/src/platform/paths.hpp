// Where the app keeps its files on this operating system.
#pragma once

#include <string>

namespace quorvel::platform {

// The per-user data directory (created if missing, mode 0700), e.g. ~/.local/share/quorvel.
std::string dataDirectory();
// The per-user cache directory, e.g. ~/.cache/quorvel.
std::string cacheDirectory();
// Creates `path` (and missing parents) and narrows it to the user alone (0700),
// also when it already existed. Returns `path`.
std::string privateDirectory(const std::string& path);

}  // namespace quorvel::platform
