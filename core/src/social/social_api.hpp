// The relay's friends, users and feed calls. Answers are checked here: a
// profile or list that does not have its shape is treated as the relay's
// "nothing" (absent, empty), never trusted, and the feed's mismatch is a failure.
//
// Failures that may pass (no answer, 408, 429, 5xx) are repeated as the
// caller's `Retry` says; a refusal the server means (any other 4xx) ends the
// call at once and carries the server's own reason in its message, so a
// screen can tell "a request to yourself" from the rest.
#pragma once

#include "async/backoff.hpp"
#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::social {

namespace json = boost::json;

class SocialError : public std::runtime_error {
public:
    SocialError(const std::string& message, unsigned status, bool definitive)
        : std::runtime_error(message), status_(status), definitive_(definitive) {}
    unsigned status() const noexcept { return status_; }  // 0: no answer
    bool definitive() const noexcept { return definitive_; }

private:
    unsigned status_;
    bool definitive_;
};

// One authenticated request to a relay path ("/v1/friends"); the app hands in the socket's.
using Send = std::function<boost::asio::awaitable<net::HttpResponse>(std::string method, std::string path,
                                                                     std::optional<json::value> body)>;

// How failures that may pass are repeated.
struct Retry {
    enum Kind { Once, Bounded, Endless } kind = Endless;
    std::vector<std::chrono::milliseconds> waits{std::chrono::milliseconds(500), std::chrono::seconds(1),
                                                 std::chrono::seconds(2)};  // Bounded
    async::BackoffOptions backoff;  // Endless
};

// True for the statuses a repetition cannot change.
bool isDefinitive(unsigned status);

// The profile with its declared fields, or nothing when it does not have the profile's shape.
std::optional<json::object> parseUserProfile(const json::value& value);
// First and last name joined by a space, empty parts left out; else the user name.
std::string displayName(const json::object& profile);

struct FeedItemRecord {
    std::string id;
    std::optional<std::string> repeatKey;
    json::value body;
    double createdAt = 0;
    std::string cursor;
};

struct FeedPage {
    std::vector<FeedItemRecord> items;
    bool hasMore = false;
};

struct FeedOptions {
    std::optional<std::int64_t> limit;
    std::optional<std::string> before;
    std::optional<std::string> after;
};

// The feed answer, or nothing when it is not a feed page.
std::optional<FeedPage> parseFeedPage(const json::value& value);
// "/v1/feed" with each option present as a query parameter.
std::string feedPath(const FeedOptions& options);

class SocialApi {
public:
    explicit SocialApi(Send send) : send_(std::move(send)) {}

    // Nothing when the answer is not a list of profiles (the caller keeps what it has).
    boost::asio::awaitable<std::optional<std::vector<json::object>>> getFriendsList(Retry retry) const;
    boost::asio::awaitable<std::optional<json::object>> getUserProfile(std::string id, Retry retry) const;
    // In parallel; what is not found or fails is left out, the rest in the order asked.
    boost::asio::awaitable<std::vector<json::object>> getUserProfiles(std::vector<std::string> ids, Retry retry) const;
    boost::asio::awaitable<std::vector<json::object>> searchUsersByUsername(std::string query, Retry retry) const;
    // Sends a request or accepts one received; nothing when the server refused the friendship.
    boost::asio::awaitable<std::optional<json::object>> sendFriendRequest(std::string uid, Retry retry) const;
    // Removes a friend, denies a received request or cancels a sent one.
    boost::asio::awaitable<std::optional<json::object>> removeFriend(std::string uid, Retry retry) const;
    boost::asio::awaitable<FeedPage> fetchFeed(FeedOptions options, Retry retry) const;

private:
    struct Answer {
        unsigned status = 0;
        std::optional<json::value> body;  // parsed JSON, when it was JSON
    };
    // 2xx and definitive statuses are answers; the rest is repeated per `retry`, then thrown.
    boost::asio::awaitable<Answer> call(std::string method, std::string path, std::optional<json::value> body,
                                        std::string what, Retry retry) const;
    boost::asio::awaitable<std::optional<json::object>> changeFriend(std::string path, std::string uid,
                                                                     std::string what, Retry retry) const;

    Send send_;
};

}  // namespace quorvel::social
