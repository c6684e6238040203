// Command-line choices applied at the first page's hello: the relay server and
// an account to sign in with. The demo uses them to start signed in to a local
// relay; the secret comes from a private file, never from the command line.
#include "app/core_app.hpp"

#include "auth/backup_key.hpp"
#include "crypto/encryption.hpp"
#include "log/dev_log.hpp"
#include "server/server_config.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace quorvel::app {

namespace asio = boost::asio;

namespace {

// The secret file must be the user's own and unreadable by others.
std::string readSecretFile(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("cannot read the secret file");
    if (info.st_mode & (S_IRWXG | S_IRWXO))
        throw std::runtime_error("the secret file may be readable by others; make it private (chmod 600)");
    if (info.st_size > 4096) throw std::runtime_error("the secret file is too large");
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    if (!in && !in.eof()) throw std::runtime_error("cannot read the secret file");
    return text.str();
}

}  // namespace

asio::awaitable<void> CoreApp::applyLaunchOptions() {
    if (!launchOptions_) co_return;
    LaunchOptions options = std::move(*launchOptions_);
    launchOptions_.reset();
    if (!options.serverUrl.empty()) {
        auto check = server::validateServerUrl(options.serverUrl);
        if (check.valid) {
            server::setServerUrl(state_.persistence().store(), options.serverUrl);
            log::devLog().append("launch: relay server set from the command line");
        } else {
            log::devLog().append("launch: --server ignored: " + check.error);
        }
    }
    if (!options.secretFile.empty() && state_.authStatus() == device::AuthStatus::SignedOut) {
        try {
            std::string text = readSecretFile(options.secretFile);
            const auto first = text.find_first_not_of(" \t\r\n");
            const auto last = text.find_last_not_of(" \t\r\n");
            text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
            // A written secret is exact, unlike a typed one: a base64url secret that
            // happens to contain "-" would be taken for the backup form, so hand it over in that form.
            try {
                (void)crypto::decodeAccountSecret(text);
                text = auth::formatSecretKeyForBackup(text);
            } catch (const std::exception&) {
                // not base64url of 32 bytes: the backup form, checked by the restore
            }
            co_await restoreAccount(std::move(text));
        } catch (const std::exception& e) {
            log::devLog().append(std::string("launch: signing in from the secret file failed: ") + e.what());
        }
    }
}

}  // namespace quorvel::app
