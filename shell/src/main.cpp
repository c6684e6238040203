// Entry point: the desktop window by default, or `--serve` for a browser.
#include "app/core_app.hpp"
#include "embedded/file_table.hpp"
#include "instance/single_instance.hpp"
#include "linux/desktop_host.hpp"
#include "platform/open_external.hpp"
#include "platform/paths.hpp"
#include "serve/loopback_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cctype>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Lists only the user-facing options; main also accepts --route, --probe and --probe-voice.
constexpr const char* kUsage =
    "usage: quorvel [--serve [--port N]] [--server URL] [--sign-in-secret-file FILE] [quorvel://...]\n"
    "  (no options)   open the desktop window (or bring the running one to the front)\n"
    "  quorvel://...  a link to open, e.g. a terminal asking to join the account;\n"
    "                 handed to the running instance when there is one\n"
    "  --serve        serve the app to a browser on 127.0.0.1; prints the address to open\n"
    "  --port N       port for --serve (default: any free port)\n"
    "  --server URL   use this relay server from now on (as the server screen would)\n"
    "  --sign-in-secret-file FILE\n"
    "                 without an account on this device, sign in with the account secret\n"
    "                 in FILE (base64url or the backup form; the file must be private)\n"
    "  --version      print the version\n";

// The scheme is compared without regard to case, as URL schemes are.
bool isAppLink(std::string_view arg) {
    // The literal is lowercase, so "QUORVEL:x" matches. Only the scheme is checked; a bare
    // "quorvel:" also counts as a link.
    constexpr std::string_view scheme = "quorvel:";
    if (arg.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(arg[i])) != scheme[i]) return false;
    return true;
}

// Runs the core and the server on one io_context on the calling thread until SIGINT or SIGTERM. No
// single-instance check is made in this mode.
int serveInBrowser(unsigned short port, const std::vector<std::string>& links,
                   const quorvel::app::CoreApp::LaunchOptions& launch) {
    using namespace quorvel;
    boost::asio::io_context io;
    app::CoreApp core(io.get_executor(), app::HostInfo{"browser", [](const std::string& url) { platform::openExternal(url); }});
    core.setLaunchOptions(launch);
    // Links are handed to the core before the server starts accepting.
    for (const auto& link : links) core.openLink(link);
    // A fresh random token each run; the printed URL carries it.
    serve::LoopbackServer server(io, core.bridge(), embedded::builtinFiles(), port, serve::makeToken());
    server.start();
    std::cout << "Quorvel is serving at " << server.url() << std::endl;
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    // Stopping the context makes run() return, and core and server are then destroyed in reverse
    // order.
    signals.async_wait([&](auto, int) { io.stop(); });
    io.run();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool serve = false;
    // Kept as long so the strtol result can be range-checked before it is narrowed to unsigned
    // short.
    long port = 0;
    quorvel::desktop::DesktopOptions desktop;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Consumes the next argument by advancing i. A missing value exits with status 2 from
        // inside the lambda.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "quorvel: " << arg << " needs a value\n" << kUsage;
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--serve") serve = true;
        else if (arg == "--port") {
            std::string v = value();
            char* end = nullptr;
            port = std::strtol(v.c_str(), &end, 10);
            // A nonzero *end rejects trailing text such as "80x". A port of 0 lets the system pick
            // a free one.
            if (*end || port < 0 || port > 65535) {
                std::cerr << "quorvel: --port needs a number from 0 to 65535\n";
                return 2;
            }
        } else if (arg == "--server") desktop.launch.serverUrl = value();
        else if (arg == "--sign-in-secret-file") desktop.launch.secretFile = value();
        else if (arg == "--route") desktop.route = value();
        else if (arg == "--probe") desktop.probeReport = value();
        else if (arg == "--probe-voice") desktop.probeVoice = true;
        else if (arg == "--version") {
            std::cout << "Quorvel " << QUORVEL_VERSION << "\n";
            return 0;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (isAppLink(arg)) {
            // Every argument that starts with the scheme is kept, in the order given.
            desktop.links.push_back(arg);
        } else {
            std::cerr << "quorvel: unknown option " << arg << "\n" << kUsage;
            return 2;
        }
    }
    try {
        if (serve) return serveInBrowser(static_cast<unsigned short>(port), desktop.links, desktop.launch);
        using quorvel::instance::SingleInstance;
        // The links are passed so that, when another instance answers, it receives them.
        auto instance = SingleInstance::acquire(quorvel::platform::dataDirectory(), desktop.links);
        switch (instance->role()) {
            // The running instance took the links, so this process ends without a window.
            case SingleInstance::Role::Forwarded: return 0;
            case SingleInstance::Role::Unanswered:
                std::cerr << "quorvel: another Quorvel window is running but did not answer\n";
                return 1;
            // The host borrows the pointer. instance stays alive in this scope until runDesktop
            // returns.
            case SingleInstance::Role::Primary: desktop.instance = instance.get(); break;
            // The window runs with desktop.instance left null.
            case SingleInstance::Role::Standalone: break;
        }
        return quorvel::desktop::runDesktop(desktop);
    } catch (const std::exception& e) {
        std::cerr << "fatal error: " << e.what() << "\n";
        return 1;
    }
}
