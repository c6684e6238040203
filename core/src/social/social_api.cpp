/*
 * Implements the relay's social calls. Every request goes through `call`, which sends via the
 * injected Send and parses a JSON body when there is one. `call` repeats failures that may pass as
 * Retry says, and hands back 2xx and definitive statuses. Each public method then turns 404 into
 * "nothing" where it has that meaning, and throws other non-2xx answers as definitive SocialErrors
 * carrying the server's reason. It also checks the body's shape before returning profiles, lists
 * or feed pages.
 */
#include "social/social_api.hpp"

#include "formats/updates.hpp"
#include "server/api_url.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

namespace quorvel::social {

namespace asio = boost::asio;

namespace {

// A refused call names the server's reason; it is shown to nobody as it stands
// (screens match words in it), so it is cut short and kept to printable text.
std::string serverReason(const std::optional<json::value>& body) {
    // "message" is consulted only when there is no "error" key. An "error" that is not a string
    // gives an empty reason.
    if (!body || !body->is_object()) return {};
    const auto* error = body->as_object().if_contains("error");
    if (!error) error = body->as_object().if_contains("message");
    if (!error || !error->is_string()) return {};
    std::string out;
    for (char c : error->as_string()) {
        // The reason is cut at 200 bytes, and control bytes below 0x20 and DEL are dropped. Bytes
        // from 0x80 up are kept, so UTF-8 text passes through.
        if (out.size() >= 200) break;
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
    }
    return out;
}

std::string failure(const std::string& what, unsigned status, const std::optional<json::value>& body) {
    // For example, "add friend", 403 and body {"error":"self"} give "Failed to add friend: 403
    // (self)".
    std::string text = "Failed to " + what + ": " + std::to_string(status);
    if (auto reason = serverReason(body); !reason.empty()) text += " (" + reason + ")";
    return text;
}

// Nothing when the body is missing, is not an object, or lacks an array under `key`.
std::optional<std::vector<json::object>> profileList(const std::optional<json::value>& body, std::string_view key) {
    if (!body || !body->is_object()) return std::nullopt;
    const auto* list = body->as_object().if_contains(key);
    if (!list || !list->is_array()) return std::nullopt;
    std::vector<json::object> out;
    for (const auto& item : list->as_array()) {
        auto profile = parseUserProfile(item);
        if (!profile) return std::nullopt;  // one bad entry makes the answer invalid
        out.push_back(std::move(*profile));
    }
    return out;
}

std::optional<json::object> userOf(const std::optional<json::value>& body) {
    if (!body || !body->is_object()) return std::nullopt;
    const auto* user = body->as_object().if_contains("user");
    // Nothing when there is no "user" key or it fails the profile schema.
    return user ? parseUserProfile(*user) : std::nullopt;
}

// Only "kind" is required for every body. Friend kinds also need a string "uid", and "text" needs
// a string "text".
bool validFeedBody(const json::value& body) {
    if (!body.is_object()) return false;
    const auto& o = body.as_object();
    const auto* kind = o.if_contains("kind");
    if (!kind || !kind->is_string()) return false;
    auto has = [&](std::string_view key) {
        const auto* v = o.if_contains(key);
        return v && v->is_string();
    };
    if (kind->as_string() == "friend_request" || kind->as_string() == "friend_accepted") return has("uid");
    if (kind->as_string() == "text") return has("text");
    return true;  // kinds this client does not know are kept as they come
}

}  // namespace

// For example, 404 gives true, while 408, 429, 500 and 200 give false.
bool isDefinitive(unsigned status) { return status >= 400 && status < 500 && status != 408 && status != 429; }

std::optional<json::object> parseUserProfile(const json::value& value) {
    // Nothing when the schema parse fails or yields a non-object.
    auto parsed = formats::userProfileSchema().parse(value);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return parsed->as_object();
}

// For example, an empty first name with last name "Lee" gives "Lee". When both are empty, the
// username is used, or "" if that is missing too.
std::string displayName(const json::object& profile) {
    auto text = [&](std::string_view key) -> std::string {
        const auto* v = profile.if_contains(key);
        return v && v->is_string() ? std::string(v->as_string()) : std::string();
    };
    std::string first = text("firstName"), last = text("lastName");
    std::string name = first.empty() ? last : last.empty() ? first : first + " " + last;
    return name.empty() ? text("username") : name;
}

// All-or-nothing: one malformed item rejects the whole page. A null repeatKey leaves the optional
// empty, and createdAt is kept as a double.
std::optional<FeedPage> parseFeedPage(const json::value& value) {
    if (!value.is_object()) return std::nullopt;
    const auto& o = value.as_object();
    const auto* items = o.if_contains("items");
    const auto* hasMore = o.if_contains("hasMore");
    if (!items || !items->is_array() || !hasMore || !hasMore->is_bool()) return std::nullopt;
    FeedPage page;
    page.hasMore = hasMore->as_bool();
    for (const auto& v : items->as_array()) {
        if (!v.is_object()) return std::nullopt;
        const auto& item = v.as_object();
        const auto* id = item.if_contains("id");
        const auto* cursor = item.if_contains("cursor");
        const auto* createdAt = item.if_contains("createdAt");
        const auto* repeatKey = item.if_contains("repeatKey");
        const auto* body = item.if_contains("body");
        if (!id || !id->is_string() || !cursor || !cursor->is_string() || !createdAt || !createdAt->is_number() ||
            !repeatKey || !(repeatKey->is_string() || repeatKey->is_null()) || !body || !validFeedBody(*body))
            return std::nullopt;
        FeedItemRecord record;
        record.id = std::string(id->as_string());
        record.cursor = std::string(cursor->as_string());
        record.createdAt = createdAt->to_number<double>();
        if (repeatKey->is_string()) record.repeatKey = std::string(repeatKey->as_string());
        record.body = *body;
        page.items.push_back(std::move(record));
    }
    return page;
}

// Parameters are added in the order limit, before, after, and only when set. For example, limit 20
// alone gives "/v1/feed" with limit=20.
std::string feedPath(const FeedOptions& options) {
    server::QueryParams query;
    if (options.limit) query.emplace_back("limit", std::to_string(*options.limit));
    if (options.before) query.emplace_back("before", *options.before);
    if (options.after) query.emplace_back("after", *options.after);
    return server::apiUrl("", {"v1", "feed"}, query);
}

asio::awaitable<SocialApi::Answer> SocialApi::call(std::string method, std::string path,
                                                   std::optional<json::value> body, std::string what,
                                                   Retry retry) const {
    auto once = [&]() -> asio::awaitable<Answer> {
        Answer answer;
        try {
            // send_ may throw system_error for transport failures, which the catch below handles.
            auto response = co_await send_(method, path, body);
            answer.status = response.status;
            boost::system::error_code ec;
            json::value parsed = json::parse(response.body, ec);
            // A body that is not JSON leaves answer.body empty but keeps the status.
            if (!ec) answer.body = std::move(parsed);
        } catch (const boost::system::system_error& e) {
            // Cancellation passes through untouched, so it is never repeated. Other transport
            // errors become a SocialError with status 0 that is not definitive.
            if (e.code() == asio::error::operation_aborted) throw;
            throw SocialError("Failed to " + what + ": " + e.code().message(), 0, false);
        }
        const bool ok = answer.status >= 200 && answer.status < 300;
        // 2xx and definitive statuses are returned without throwing, so each caller decides what
        // 404 or 403 means.
        if (!ok && !isDefinitive(answer.status))
            throw SocialError(failure(what, answer.status, answer.body), answer.status, false);
        co_return answer;
    };
    // Endless mode hands the single attempt to the backoff made from retry.backoff.
    if (retry.kind == Retry::Endless) co_return co_await async::createBackoff(retry.backoff)(once);
    // Only SocialError is caught, so cancellation leaves at once. With the default waits (500 ms,
    // 1 s, 2 s), Bounded tries at most four times: failures at attempts 0, 1 and 2 wait, and the
    // one at attempt 3 is rethrown. Once rethrows the first failure.
    for (std::size_t attempt = 0;; ++attempt) {
        try {
            co_return co_await once();
        } catch (const SocialError&) {
            if (retry.kind == Retry::Once || attempt >= retry.waits.size()) throw;
        }
        co_await async::delay(retry.waits[attempt]);
    }
}

asio::awaitable<std::optional<std::vector<json::object>>> SocialApi::getFriendsList(Retry retry) const {
    auto answer = co_await call("GET", "/v1/friends", std::nullopt, "get friends list", std::move(retry));
    // After call returns, a non-2xx status is a definitive one, so it is thrown with definitive
    // set.
    if (answer.status < 200 || answer.status >= 300)
        throw SocialError(failure("get friends list", answer.status, answer.body), answer.status, true);
    co_return profileList(answer.body, "friends");
}

asio::awaitable<std::optional<json::object>> SocialApi::getUserProfile(std::string id, Retry retry) const {
    std::string path = server::apiUrl("", {"v1", "user", id});
    auto answer = co_await call("GET", std::move(path), std::nullopt, "get user profile", std::move(retry));
    // A 404 means the user is not found, so it gives nothing instead of an error.
    if (answer.status == 404) co_return std::nullopt;
    if (answer.status < 200 || answer.status >= 300)
        throw SocialError(failure("get user profile", answer.status, answer.body), answer.status, true);
    co_return userOf(answer.body);
}

asio::awaitable<std::vector<json::object>> SocialApi::getUserProfiles(std::vector<std::string> ids, Retry retry) const {
    std::vector<json::object> out;
    // An empty list returns at once without spawning anything.
    if (ids.empty()) co_return out;
    auto executor = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(executor, getUserProfile(std::string(), retry), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(ids.size());
    // Each id is moved into its own call, and retry is copied per call. Deferred operations do not
    // start until the parallel group runs them.
    for (auto& id : ids) ops.push_back(asio::co_spawn(executor, getUserProfile(std::move(id), retry), asio::deferred));
    // wait_for_all waits for every lookup. errors and results follow the order of ops, which is
    // the order of ids, while `order` is the completion order and is not needed.
    auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (errors[i]) {
            // A cancelled wait is no "not found": it ends the whole look-up.
            try {
                std::rethrow_exception(errors[i]);
            } catch (const boost::system::system_error& e) {
                if (e.code() == asio::error::operation_aborted) throw;
            } catch (const async::BackoffStopped&) {
                throw;
            } catch (...) {}
            continue;
        }
        // A 404 or a profile of the wrong shape yields nothing and is left out.
        if (results[i]) out.push_back(std::move(*results[i]));
    }
    co_return out;
}

asio::awaitable<std::vector<json::object>> SocialApi::searchUsersByUsername(std::string query, Retry retry) const {
    server::QueryParams params;
    params.emplace_back("query", query);
    std::string path = server::apiUrl("", {"v1", "user", "search"}, params);
    auto answer = co_await call("GET", std::move(path), std::nullopt, "search users", std::move(retry));
    // Both a 404 and a malformed list give an empty vector here, unlike getFriendsList, which
    // reports a bad list as nothing.
    if (answer.status == 404) co_return std::vector<json::object>{};
    if (answer.status < 200 || answer.status >= 300)
        throw SocialError(failure("search users", answer.status, answer.body), answer.status, true);
    co_return profileList(answer.body, "users").value_or(std::vector<json::object>{});
}

asio::awaitable<std::optional<json::object>> SocialApi::changeFriend(std::string path, std::string uid,
                                                                     std::string what, Retry retry) const {
    json::object body;
    body["uid"] = uid;
    // The request body is {"uid": uid}. A 404 answer maps to nothing, like getUserProfile.
    auto answer = co_await call("POST", std::move(path), json::value(std::move(body)), what, std::move(retry));
    if (answer.status == 404) co_return std::nullopt;
    if (answer.status < 200 || answer.status >= 300)
        throw SocialError(failure(what, answer.status, answer.body), answer.status, true);
    co_return userOf(answer.body);
}

asio::awaitable<std::optional<json::object>> SocialApi::sendFriendRequest(std::string uid, Retry retry) const {
    // The coroutine from changeFriend is returned directly, and its by-value parameters hold the
    // path, uid and retry for its whole run.
    return changeFriend("/v1/friends/add", std::move(uid), "add friend", std::move(retry));
}

asio::awaitable<std::optional<json::object>> SocialApi::removeFriend(std::string uid, Retry retry) const {
    return changeFriend("/v1/friends/remove", std::move(uid), "remove friend", std::move(retry));
}

asio::awaitable<FeedPage> SocialApi::fetchFeed(FeedOptions options, Retry retry) const {
    std::string path = feedPath(options);
    auto answer = co_await call("GET", std::move(path), std::nullopt, "fetch feed", std::move(retry));
    if (answer.status < 200 || answer.status >= 300)
        throw SocialError(failure("fetch feed", answer.status, answer.body), answer.status, true);
    // A body that is not JSON or not a feed page ends in an error carrying the 2xx status.
    auto page = answer.body ? parseFeedPage(*answer.body) : std::nullopt;
    if (!page) throw SocialError("Invalid feed response format", answer.status, true);
    co_return std::move(*page);
}

}  // namespace quorvel::social
