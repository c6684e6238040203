// The mode of files this process creates.
#pragma once

#include <sys/types.h>

#include <optional>

namespace quorvel::platform {

// From now on, files and folders this process creates are private (umask 077):
// for data written by libraries that choose their own modes, such as the web
// view's storage. Programs started by openExternal get the previous mask back.
void usePrivateFileModes();
// The mask the process started with, once usePrivateFileModes has narrowed it.
std::optional<mode_t> launchFileMask();

}  // namespace quorvel::platform
