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

json::value userAnswer(const std::optional<json::object>& profile) {
    json::object answer;
    answer["user"] = profile ? json::value(*profile) : json::value(nullptr);
    return answer;
}

// A refusal or failure of the relay, as the page shows it: the text carries the server's reason.
BridgeError userError(const social::SocialError& e) {
    log::devLog().append(std::string("friends: ") + e.what());
    return BridgeError(e.what(), true);
}

std::string trimmed(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

// Ids and user names are one path segment or one query value; a blank one names nobody.
std::string userIdParam(const Call& call, std::string_view name) {
    auto id = stringParam(call, name);
    if (id.empty() || id == "." || id == ".." || id.size() > 256) detail::wrongParam(name, "is not a user id");
    return id;
}

}  // namespace

social::Send CoreApp::socialSend() {
    return [this](std::string method, std::string path,
                  std::optional<json::value> body) -> asio::awaitable<net::HttpResponse> {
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

    bridge_.on("users.search", [signedIn](Call& call) -> asio::awaitable<json::value> {
        auto social = signedIn();
        const auto query = trimmed(stringParam(call, "query"));
        json::array users;
        try {
            if (!query.empty()) {
                auto found = co_await social->searchUsers(query);
                for (auto& profile : found) users.emplace_back(std::move(profile));
            }
        } catch (const social::SocialError& e) {
            throw userError(e);
        }
        json::object result;
        result["query"] = query;
        result["users"] = std::move(users);
        co_return result;
    });
    bridge_.on("users.get", [signedIn](Call& call) -> asio::awaitable<json::value> {
        auto social = signedIn();
        auto id = userIdParam(call, "id");
        std::optional<json::object> user;
        try {
            user = co_await social->getUserProfile(id);
        } catch (const social::SocialError& e) {
            throw userError(e);
        }
        co_return userAnswer(user);
    });
    bridge_.on("friends.add", [signedIn](Call& call) -> asio::awaitable<json::value> {
        auto social = signedIn();
        auto uid = userIdParam(call, "uid");
        std::optional<json::object> user;
        try {
            user = co_await social->sendFriendRequest(uid);
        } catch (const social::SocialError& e) {
            throw userError(e);
        }
        co_return userAnswer(user);
    });
    bridge_.on("friends.remove", [signedIn](Call& call) -> asio::awaitable<json::value> {
        auto social = signedIn();
        auto uid = userIdParam(call, "uid");
        std::optional<json::object> user;
        try {
            user = co_await social->removeFriend(uid);
        } catch (const social::SocialError& e) {
            throw userError(e);
        }
        co_return userAnswer(user);
    });
}

}  // namespace quorvel::app
