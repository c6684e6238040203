// Bridge methods of the friends, user search, profile and inbox screens. The
// lists themselves reach the pages through the store; these are the calls a
// screen makes on its own. A refusal of the server is a user error carrying
// the server's reason, so the page can pick its text.
#include "app/core_app.hpp"

#include "app/call_params.hpp"
#include "log/dev_log.hpp"

#include <boost/json.hpp>

namespace quorvel::app {

namespace json = boost::json;
namespace asio = boost::asio;
using bridge::BridgeError;
using bridge::Call;

namespace {

json::value optionalProfile(const std::optional<json::object>& profile) {
    return profile ? json::value(*profile) : json::value(nullptr);
}

// Ids and user names are one path segment or one query value; a blank one names nobody.
std::string userIdParam(const Call& call, std::string_view name) {
    auto id = stringParam(call, name);
    if (id.empty() || id == "." || id == ".." || id.size() > 256) detail::wrongParam(name, "is not a user id");
    return id;
}

}  // namespace

social::Send CoreApp::socialSend() {
    return [this](std::string method, std::string path, std::optional<json::value> body) -> asio::awaitable<net::HttpResponse> {
        net::HttpRequest request;
        request.method = std::move(method);
        request.headers.emplace_back("Content-Type", "application/json");
        request.headers.emplace_back("Accept", "application/json");
        if (body) request.body = json::serialize(*body);
        co_return co_await socket_->request(std::move(path), std::move(request));
    };
}

void CoreApp::registerSocialMethods() {
    auto signedIn = [this]() -> std::shared_ptr<social::SocialSync> {
        if (!social_ || social_->stopped()) throw BridgeError("Not signed in", true);
        return social_;
    };
    // Runs one call; a failure becomes the user error the page shows.
    auto run = [](auto operation) -> asio::awaitable<json::value> {
        try {
            co_return co_await operation();
        } catch (const social::SocialError& e) {
            log::devLog().append(std::string("friends: ") + e.what());
            throw BridgeError(e.what(), true);
        }
    };

    bridge_.on("users.search", [signedIn, run](Call& call) -> asio::awaitable<json::value> {
        auto social = signedIn();
        auto query = stringParam(call, "query");
        co_return co_await run([social, query]() -> asio::awaitable<json::value> {
            const auto trimmed = [&] {
                auto begin = query.find_first_not_of(" \t\r\n");
                if (begin == std::string::npos) return std::string();
                return query.substr(begin, query.find_last_not_of(" \t\r\n") - begin + 1);
            }();
            json::array users;
            if (!trimmed.empty())
                for (auto& profile : co_await social->searchUsers(trimmed)) users.emplace_back(std::move(profile));
            co_return json::object{{"query", trimmed}, {"users", std::move(users)}};
        });
    });
    bridge_.on("users.get", [signedIn, run](Call& call) -> asio::awaitable<json::value> {
        auto social = signedIn();
        auto id = userIdParam(call, "id");
        co_return co_await run([social, id]() -> asio::awaitable<json::value> {
            auto user = co_await social->getUserProfile(id);
            co_return json::object{{"user", optionalProfile(user)}};
        });
    });
    bridge_.on("friends.add", [signedIn, run](Call& call) -> asio::awaitable<json::value> {
        auto social = signedIn();
        auto uid = userIdParam(call, "uid");
        co_return co_await run([social, uid]() -> asio::awaitable<json::value> {
            auto user = co_await social->sendFriendRequest(uid);
            co_return json::object{{"user", optionalProfile(user)}};
        });
    });
    bridge_.on("friends.remove", [signedIn, run](Call& call) -> asio::awaitable<json::value> {
        auto social = signedIn();
        auto uid = userIdParam(call, "uid");
        co_return co_await run([social, uid]() -> asio::awaitable<json::value> {
            auto user = co_await social->removeFriend(uid);
            co_return json::object{{"user", optionalProfile(user)}};
        });
    });
}

}  // namespace quorvel::app
