// Entry point: the desktop window by default, or `--serve` for a browser.
#include "app/core_app.hpp"
#include "embedded/file_table.hpp"
#include "linux/desktop_host.hpp"
#include "platform/open_external.hpp"
#include "serve/loopback_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdlib>
#include <iostream>
#include <string>

namespace {

constexpr const char* kUsage =
    "usage: quorvel [--serve [--port N]]\n"
    "  (no options)   open the desktop window\n"
    "  --serve        serve the app to a browser on 127.0.0.1; prints the address to open\n"
    "  --port N       port for --serve (default: any free port)\n"
    "  --version      print the version\n";

int serveInBrowser(unsigned short port) {
    using namespace quorvel;
    boost::asio::io_context io;
    app::CoreApp core(io.get_executor(), app::HostInfo{"browser", [](const std::string& url) { platform::openExternal(url); }});
    serve::LoopbackServer server(io, core.bridge(), embedded::builtinFiles(), port, serve::makeToken());
    server.start();
    std::cout << "Quorvel is serving at " << server.url() << std::endl;
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](auto, int) { io.stop(); });
    io.run();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool serve = false;
    long port = 0;
    quorvel::desktop::DesktopOptions desktop;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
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
            if (*end || port < 0 || port > 65535) {
                std::cerr << "quorvel: --port needs a number from 0 to 65535\n";
                return 2;
            }
        } else if (arg == "--route") desktop.route = value();
        else if (arg == "--probe") desktop.probeReport = value();
        else if (arg == "--version") {
            std::cout << "Quorvel " << QUORVEL_VERSION << "\n";
            return 0;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else {
            std::cerr << "quorvel: unknown option " << arg << "\n" << kUsage;
            return 2;
        }
    }
    try {
        return serve ? serveInBrowser(static_cast<unsigned short>(port)) : quorvel::desktop::runDesktop(desktop);
    } catch (const std::exception& e) {
        std::cerr << "fatal error: " << e.what() << "\n";
        return 1;
    }
}
