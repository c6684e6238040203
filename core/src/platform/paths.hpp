// Where the app keeps its files on this operating system.
#pragma once

#include <string>

namespace quorvel::platform {

// The per-user data directory (created if missing, mode 0700), e.g. ~/.local/share/quorvel.
std::string dataDirectory();
// The per-user cache directory, e.g. ~/.cache/quorvel.
std::string cacheDirectory();

}  // namespace quorvel::platform
