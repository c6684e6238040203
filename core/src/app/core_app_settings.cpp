// Bridge methods of the settings screens: linking outside services, the voice
// assistant's language table and the release notes' read mark.
#include "app/core_app.hpp"

#include "app/call_params.hpp"
#include "log/dev_log.hpp"
#include "persistence/kv_store.hpp"
#include "server/connect_api.hpp"
#include "server/server_config.hpp"
#include "sync/engine.hpp"
#include "voice/languages.hpp"

#include <boost/json.hpp>

namespace quorvel::app {

namespace json = boost::json;
namespace asio = boost::asio;
using bridge::BridgeError;
using bridge::Call;

namespace {

// Gives an absent optional field as JSON null, so the page always gets the key, either with a
// string or with null.
json::value optionalText(const std::optional<std::string_view>& text) {
    return text ? json::value(json::string(*text)) : json::value(nullptr);
}

// A service name becomes one path segment; anything else is not a service.
bool isServiceName(std::string_view name) {
    // The name must be 1 to 64 characters of lowercase letters, digits, '-' or '_', so no slash,
    // dot or percent sign can reach the path; "git-hub_2" passes, while "GitHub", "a/b" and ".."
    // fail.
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
    return true;
}

}  // namespace

void CoreApp::registerSettingsMethods() {
    // Looked up anew for every call, so a sign-out between calls is seen; without credentials the
    // call fails with a "Not signed in" error for the user.
    auto endpoint = [this]() -> asio::awaitable<server::ConnectEndpoint> {
        auto credentials = co_await state_.credentials();
        if (!credentials) throw BridgeError("Not signed in", true);
        server::ConnectEndpoint where;
        where.http = http_.get();
        where.serverUrl = serverUrl_ ? serverUrl_() : server::getServerUrl(state_.persistence());
        where.token = std::move(credentials->token);
        co_return where;
    };

    bridge_.on("connect.githubParams", [endpoint](Call&) -> asio::awaitable<json::value> {
        auto where = co_await endpoint();
        // Only the server's `ConnectError` becomes a user error carrying its text; a failure from
        // `endpoint()` is thrown before this block and passes through unchanged.
        try {
            auto url = co_await server::githubOAuthUrl(std::move(where));
            co_return json::object{{"url", std::move(url)}};
        } catch (const server::ConnectError& e) {
            throw BridgeError(e.what(), true);
        }
    });

    bridge_.on("connect.disconnect", [this, endpoint](Call& call) -> asio::awaitable<json::value> {
        auto service = stringParam(call, "service");
        // The name is checked before credentials are read or the network is used, so a bad name
        // fails at once as a parameter error.
        if (!isServiceName(service)) detail::wrongParam("service", "is not a service name");
        auto where = co_await endpoint();
        try {
            co_await server::disconnectService(std::move(where), service);
        } catch (const server::ConnectError& e) {
            throw BridgeError(e.what(), true);
        }
        log::devLog().append("connect: disconnected " + service);
        // The profile lists what is still connected; a failed refetch leaves the next sync to it.
        if (auto engine = engine_; engine && !engine->stopped()) {
            try {
                co_await engine->refreshProfile();
            } catch (const std::exception& e) {
                log::devLog().append(std::string("connect: profile refetch failed: ") + e.what());
            }
        }
        co_return json::object{};
    });

    bridge_.on("voice.languages", [](Call&) -> asio::awaitable<json::value> {
        json::array list;
        for (const auto& entry : voice::voiceLanguages()) {
            list.emplace_back(json::object{{"code", optionalText(entry.code)},
                                           {"name", entry.name},
                                           {"nativeName", entry.nativeName},
                                           {"region", optionalText(entry.region)},
                                           {"displayName", voice::languageDisplayName(entry)},
                                           {"serviceCode", optionalText(entry.serviceCode)}});
        }
        co_return json::object{{"languages", std::move(list)}};
    });

    bridge_.on("changelog.lastViewed", [this](Call&) -> asio::awaitable<json::value> {
        // Persistence is only read once the device state has started.
        co_await state_.start();
        co_return json::object{{"version", state_.persistence().loadChangelogLastViewed()}};
    });

    // Remembers the newest version seen; an older one never lowers the mark.
    bridge_.on("changelog.markViewed", [this](Call& call) -> asio::awaitable<json::value> {
        co_await state_.start();
        auto version = integerParam(call, "version");
        auto& persistence = state_.persistence();
        auto stored = persistence.loadChangelogLastViewed();
        // Only a strictly newer version is written: with 5 stored, version 3 writes nothing and
        // answers 5, while version 7 saves and answers 7.
        if (version > stored) {
            try {
                persistence.saveChangelogLastViewed(version);
            } catch (const persistence::StoreError& e) {
                // The mark stays as it was when the save fails, and the failure is shown to the
                // user.
                throw BridgeError(e.what(), true);
            }
            stored = version;
        }
        co_return json::object{{"version", stored}};
    });
}

}  // namespace quorvel::app
