// Which capture requests of the web view the desktop host grants: the
// microphone, for the voice assistant, and only to the app's own pages. A
// page that somehow came from elsewhere, a camera or a screen gets nothing.
#pragma once

#include <string_view>

namespace quorvel::desktop {

inline bool isAppPage(std::string_view pageUri, std::string_view origin) {
    if (!pageUri.starts_with(origin)) return false;
    const auto rest = pageUri.substr(origin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

inline bool grantMediaRequest(std::string_view pageUri, std::string_view origin, bool audio, bool video) {
    return audio && !video && isAppPage(pageUri, origin);
}

}  // namespace quorvel::desktop
