// Friends, the user cache and the feed of one signed-in account, kept in its
// store: the commands of the sync engine's friends and feed queues, the user
// look-up of feed items, and the friend actions of the screens.
//
// One per account; `stop()` at sign-out, after which nothing it still has in
// flight writes to the store (which goes with the account).
#pragma once

#include "social/social_api.hpp"
#include "store/records.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace quorvel::store {
class Store;
}

namespace quorvel::social {

// Feed pages of one refresh: with no head, the newest page; else from the head
// on while the server has more and nothing already known turned up, at most `maxItems`.
using FetchFeedPage = std::function<boost::asio::awaitable<FeedPage>(FeedOptions)>;
boost::asio::awaitable<std::vector<FeedItemRecord>> collectFeedPages(const FetchFeedPage& fetch,
                                                                     const std::set<std::string>& known,
                                                                     std::optional<std::string> head,
                                                                     std::int64_t pageSize = 100,
                                                                     std::size_t maxItems = 500);

// The uid a friend-request or friend-accepted body names, else nothing.
std::optional<std::string> feedUserId(const json::value& body);

class SocialSync : public std::enable_shared_from_this<SocialSync> {
public:
    static std::shared_ptr<SocialSync> create(store::Store& store, SocialApi api, async::BackoffOptions backoff);

    void stop() {
        stopped_ = true;
        life_.reset();  // ends every retry still waiting
    }
    bool stopped() const { return stopped_; }

    // Queue commands: a valid list replaces the friends; an invalid one changes nothing.
    boost::asio::awaitable<void> fetchFriends();
    boost::asio::awaitable<void> fetchFeed();
    // Looks up the users the cache does not hold at all; not found is remembered as null.
    boost::asio::awaitable<void> assumeUsers(std::vector<std::string> ids);

    // Screen calls: the other user's profile after the change, applied to the store.
    boost::asio::awaitable<std::optional<json::object>> sendFriendRequest(std::string uid);
    boost::asio::awaitable<std::optional<json::object>> removeFriend(std::string uid);
    boost::asio::awaitable<std::optional<json::object>> getUserProfile(std::string id);
    boost::asio::awaitable<std::vector<json::object>> searchUsers(std::string query);

    const SocialApi& api() const { return api_; }

private:
    SocialSync(store::Store& store, SocialApi api, async::BackoffOptions backoff)
        : store_(store), api_(std::move(api)), backoff_(std::move(backoff)) {}
    Retry endless() const;
    void alive() const;  // throws once stopped
    void applyProfile(const json::object& profile);

    store::Store& store_;
    SocialApi api_;
    async::BackoffOptions backoff_;
    bool stopped_ = false;
    // The owner of endless retries: a coroutine in flight holds the object itself alive.
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace quorvel::social
