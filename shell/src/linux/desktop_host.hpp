// The Linux desktop host: one GTK window with a WebKitGTK web view. The macOS
// host mirrors this file with WKWebView; nothing else in the program knows
// which one runs.
#pragma once

#include "app/core_app.hpp"

#include <string>
#include <vector>

namespace quorvel::instance {
class SingleInstance;
}

namespace quorvel::desktop {

struct DesktopOptions {
    std::string route = "/";  // path the window opens at
    std::string probeReport;  // test mode: write a JSON report (and a .png screenshot) here, then close
    // Test mode: WebKit's stand-in capture devices instead of the machine's, and on a
    // session route a voice agent set up and the microphone pressed.
    bool probeVoice = false;
    std::vector<std::string> links;  // handed over by the OS on the command line
    app::CoreApp::LaunchOptions launch;  // --server, --sign-in-secret-file
    // This process's claim to be the one instance; later starts hand their links over through it.
    instance::SingleInstance* instance = nullptr;
};

// Runs the window's event loop until the window closes; returns the exit status.
int runDesktop(const DesktopOptions& options);

}  // namespace quorvel::desktop
