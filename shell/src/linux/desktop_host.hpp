// The Linux desktop host: one GTK window with a WebKitGTK web view. The macOS
// host mirrors this file with WKWebView; nothing else in the program knows
// which one runs.
#pragma once

#include <string>

namespace quorvel::desktop {

struct DesktopOptions {
    std::string route = "/";  // path the window opens at
    std::string probeReport;  // test mode: write a JSON report (and a .png screenshot) here, then close
};

// Runs the window's event loop until the window closes; returns the exit status.
int runDesktop(const DesktopOptions& options);

}  // namespace quorvel::desktop
