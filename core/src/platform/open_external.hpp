// Hands a link to the system browser or mail program.
#pragma once

#include <string>

namespace quorvel::platform {

// Opens `url` with the desktop's default handler. The caller has checked the
// scheme; the URL is passed as one argument, never through a shell.
void openExternal(const std::string& url);

}  // namespace quorvel::platform
