/*
 * Runs the social side of one account against the server and writes the results into the store:
 * friends, the user cache, feed items and single-user profile changes. Every coroutine holds a
 * shared pointer to itself across its suspensions and calls alive() after each await, so once
 * stop() has run, the Stopped exception unwinds it before any store write. Queue commands retry
 * endlessly with the account's backoff, while screen calls retry briefly or once. fetchFeed pages
 * through collectFeedPages, runs assumeUsers on the uids of the friend items, then drops the items
 * whose user is missing or null.
 */
#include "social/social_sync.hpp"

#include "store/store.hpp"

#include <boost/json.hpp>

#include <algorithm>

namespace quorvel::social {

namespace asio = boost::asio;

namespace {

// A pressed button waits a few seconds at most; the search screen repeats on its own.
Retry bounded() {
    Retry retry;
    retry.kind = Retry::Bounded;
    return retry;
}

Retry once() {
    Retry retry;
    retry.kind = Retry::Once;
    return retry;
}

// Thrown by alive() once stop() has run, so a coroutine resumed after sign-out unwinds instead of
// touching the store.
class Stopped : public std::runtime_error {
public:
    Stopped() : std::runtime_error("Sync stopped") {}
};

}  // namespace

// Keeps every item of a page that holds a known id, the known ones included. It checks maxItems
// only after a whole page, so the result can exceed it: with pageSize 100 and maxItems 450 the
// loop stops after the fifth page with 500 items.
asio::awaitable<std::vector<FeedItemRecord>> collectFeedPages(const FetchFeedPage& fetch,
                                                              const std::set<std::string>& known,
                                                              std::optional<std::string> head, std::int64_t pageSize,
                                                              std::size_t maxItems) {
    std::vector<FeedItemRecord> collected;
    FeedOptions options;
    options.limit = pageSize;
    // Without a head the newest page is all there is to catch up on: it comes newest
    // first, so paging on "after" its last item would only bring it back again.
    if (!head) {
        auto page = co_await fetch(options);
        co_return std::move(page.items);
    }
    options.after = head;
    for (;;) {
        auto page = co_await fetch(options);
        bool sawKnown = false;
        for (auto& item : page.items) {
            if (known.count(item.id)) sawKnown = true;
            collected.push_back(std::move(item));
        }
        // A page that brought nothing cannot move the cursor on.
        if (!page.hasMore || sawKnown || page.items.empty() || collected.size() >= maxItems) break;
        // The next page starts after the last item collected so far, which is the last item of the
        // page just read.
        options.after = collected.back().cursor;
    }
    co_return collected;
}

std::optional<std::string> feedUserId(const json::value& body) {
    if (!body.is_object()) return std::nullopt;
    const auto& o = body.as_object();
    const auto* kind = o.if_contains("kind");
    if (!kind || !kind->is_string() ||
        (kind->as_string() != "friend_request" && kind->as_string() != "friend_accepted"))
        return std::nullopt;
    const auto* uid = o.if_contains("uid");
    if (!uid || !uid->is_string()) return std::nullopt;
    return std::string(uid->as_string());
}

std::shared_ptr<SocialSync> SocialSync::create(store::Store& store, SocialApi api, async::BackoffOptions backoff) {
    // The constructor is private so that every instance is owned by a shared_ptr, which
    // shared_from_this in the coroutines needs; the backoff copied into each endless retry then
    // names life_ as its owner.
    auto self = std::shared_ptr<SocialSync>(new SocialSync(store, std::move(api), std::move(backoff)));
    self->backoff_.owner = self->life_;
    self->backoff_.hasOwner = true;
    return self;
}

Retry SocialSync::endless() const {
    Retry retry;
    retry.kind = Retry::Endless;
    retry.backoff = backoff_;
    return retry;
}

void SocialSync::alive() const {
    if (stopped_) throw Stopped();
}

void SocialSync::applyProfile(const json::object& profile) { store_.applyUserProfile(profile); }

asio::awaitable<void> SocialSync::fetchFriends() {
    // self keeps the object alive while it is suspended; alive() is checked again after each await
    // because stop() may run while it waits.
    auto self = shared_from_this();
    alive();
    auto list = co_await api_.getFriendsList(endless());
    alive();
    if (list) store_.applyFriends(*list);
}

asio::awaitable<void> SocialSync::assumeUsers(std::vector<std::string> ids) {
    auto self = shared_from_this();
    alive();
    std::vector<std::string> unknown;
    // Skips empty ids, ids the cache already holds (null entries included) and repeats: ids {"a",
    // "a", "b", ""} with "b" cached leave only "a".
    for (auto& id : ids) {
        if (id.empty() || store_.users().count(id) || std::find(unknown.begin(), unknown.end(), id) != unknown.end())
            continue;
        unknown.push_back(std::move(id));
    }
    if (unknown.empty()) co_return;
    auto found = co_await api_.getUserProfiles(unknown, endless());
    alive();
    json::object users;
    // Every unknown id starts as null, and only a returned profile whose id was asked for replaces
    // it, so an id the server does not return is stored as null and is not asked for again.
    for (const auto& id : unknown) users[id] = nullptr;
    for (auto& profile : found) {
        const auto* id = profile.if_contains("id");
        if (id && id->is_string() && users.contains(id->as_string())) users[id->as_string()] = std::move(profile);
    }
    store_.applyUsers(users);
}

asio::awaitable<void> SocialSync::fetchFeed() {
    auto self = shared_from_this();
    alive();
    std::set<std::string> known;
    for (const auto& item : store_.feed().items) known.insert(item.id);
    const auto head = store_.feed().head;
    auto api = api_;
    auto retry = endless();
    // The fetch function captures copies of the api and the retry, not this.
    FetchFeedPage fetch = [api, retry](FeedOptions options) { return api.fetchFeed(std::move(options), retry); };
    auto collected = co_await collectFeedPages(fetch, known, head);
    alive();
    std::vector<std::string> ids;
    for (const auto& item : collected)
        if (auto uid = feedUserId(item.body)) ids.push_back(*uid);
    co_await assumeUsers(ids);
    alive();
    std::vector<store::FeedItem> kept;
    const auto& users = store_.users();
    for (auto& item : collected) {
        if (auto uid = feedUserId(item.body)) {
            auto it = users.find(*uid);
            // A friend item whose user is absent or null is dropped; items that name no user are
            // kept.
            if (it == users.end() || it->second.is_null()) continue;
        }
        store::FeedItem record;
        record.id = std::move(item.id);
        record.cursor = std::move(item.cursor);
        record.counter = store::cursorCounter(record.cursor);
        record.body = std::move(item.body);
        record.createdAt = item.createdAt;
        record.repeatKey = std::move(item.repeatKey);
        kept.push_back(std::move(record));
    }
    store_.applyFeedItems(std::move(kept));
}

asio::awaitable<std::optional<json::object>> SocialSync::sendFriendRequest(std::string uid) {
    auto self = shared_from_this();
    alive();
    auto profile = co_await api_.sendFriendRequest(std::move(uid), bounded());
    alive();
    if (profile) applyProfile(*profile);
    co_return profile;
}

asio::awaitable<std::optional<json::object>> SocialSync::removeFriend(std::string uid) {
    auto self = shared_from_this();
    alive();
    auto profile = co_await api_.removeFriend(std::move(uid), bounded());
    alive();
    if (profile) applyProfile(*profile);
    co_return profile;
}

asio::awaitable<std::optional<json::object>> SocialSync::getUserProfile(std::string id) {
    auto self = shared_from_this();
    alive();
    auto profile = co_await api_.getUserProfile(id, bounded());
    alive();
    // A missing profile is recorded as a null user, as assumeUsers does; removeFriend and
    // sendFriendRequest leave the cache alone when nothing comes back.
    if (profile)
        applyProfile(*profile);
    else
        store_.applyUsers(json::object{{id, nullptr}});
    co_return profile;
}

asio::awaitable<std::vector<json::object>> SocialSync::searchUsers(std::string query) {
    auto self = shared_from_this();
    alive();
    // The search screen has its own repetition schedule; one attempt here.
    co_return co_await api_.searchUsersByUsername(std::move(query), once());
}

}  // namespace quorvel::social
