// Bridge methods for the relay server choice and the account: creation,
// restore, linking by QR, approving terminals and devices, the backup form.
#include "app/core_app.hpp"

#include <boost/json.hpp>

namespace quorvel::app {

namespace json = boost::json;
namespace asio = boost::asio;
using bridge::BridgeError;
using bridge::Call;

void CoreApp::registerAuthMethods() {
    for (const char* method : {"server.get", "server.validate", "server.checkGreeting", "server.set",
                               "auth.createAccount", "auth.restore", "auth.linkStart", "auth.linkWait",
                               "auth.linkCancel", "auth.approveTerminal", "auth.approveAccount", "auth.backupKey",
                               "auth.account"}) {
        bridge_.on(method, [](Call&) -> asio::awaitable<json::value> {
            throw BridgeError("Not available yet");
            co_return json::value();
        });
    }
}

}  // namespace quorvel::app
