// The core as one object: owns the bridge and the services behind it. Created
// on the event loop's thread and used only there.
#pragma once

#include "bridge/bridge.hpp"

#include <functional>
#include <string>

namespace quorvel::app {

struct HostInfo {
    std::string kind;  // "desktop" or "browser"
    // Opens an http(s) or mailto URL in the system browser; the core has checked it.
    std::function<void(const std::string& url)> openExternal;
};

class CoreApp {
public:
    CoreApp(boost::asio::any_io_executor executor, HostInfo host);
    bridge::Bridge& bridge() { return bridge_; }

private:
    void registerMethods();

    HostInfo host_;
    bridge::Bridge bridge_;
};

// True for the links the app may hand to the system browser: http, https, mailto.
bool isExternalLinkAllowed(std::string_view url);

}  // namespace quorvel::app
