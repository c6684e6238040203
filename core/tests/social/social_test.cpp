// Friends, users and feed: what each relay answer means for each call, the
// feed's paging, and what reaches the store.
#include "social/social_api.hpp"
#include "social/social_sync.hpp"

#include "run_sync.hpp"
#include "store/store.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <deque>
#include <map>

using namespace quorvel;
using namespace quorvel::social;
using namespace std::chrono_literals;
namespace json = boost::json;
namespace asio = boost::asio;

namespace {

// Builds a profile JSON with null last name, avatar and bio, the username equal to the id, and the
// given status. The strings are spliced in unescaped, so they must not contain quotes or
// backslashes.
std::string profileJson(const std::string& id, const std::string& status, const std::string& first = "Ada") {
    return R"({"id":")" + id + R"(","firstName":")" + first + R"(","lastName":null,"avatar":null,"username":")" + id +
           R"(","bio":null,"status":")" + status + R"("})";
}

// A relay that answers each path from a queue of (status, body); asked paths are recorded.
struct FakeRelay {
    // Queued answers per exact path, query string included.
    std::map<std::string, std::deque<std::pair<unsigned, std::string>>> answers;
    std::vector<std::string> asked;
    std::vector<std::string> bodies;

    // The Send captures `this`, so the relay must outlive every SocialApi built from it.
    Send send() {
        return [this](std::string method, std::string path,
                      std::optional<json::value> body) -> asio::awaitable<net::HttpResponse> {
            asked.push_back(method + " " + path);
            bodies.push_back(body ? json::serialize(*body) : "");
            auto& queue = answers[path];
            net::HttpResponse response;
            // A path with nothing queued gets 599, so an unexpected request shows up as a server
            // failure.
            if (queue.empty()) {
                response.status = 599;
            } else {
                response.status = queue.front().first;
                response.body = queue.front().second;
                // The last answer is kept, so retries past the end of the queue keep receiving it.
                // For example, {{503,""},{200,...}} answers 503 once and then 200 every time
                // after.
                if (queue.size() > 1) queue.pop_front();
            }
            co_return response;
        };
    }
};

// Bounded retry with two 1 ms waits. Under it a 5xx answer is asked three times, as the case loop
// counts.
Retry quick() {
    Retry r;
    r.kind = Retry::Bounded;
    r.waits = {1ms, 1ms};
    return r;
}

// Runs f and returns the message of any std::exception it throws, or an empty string if none is
// thrown.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// getUserProfile returns a valid profile on 200. It gives absent for 404, a profile missing
// fields, or an unknown status. Other 4xx throw with the status and the body's error. 5xx throw
// with only the status once the attempts run out.
TEST(SocialApi, AnswersMapToResultsAbsentOrFailures) {
    asio::io_context io;
    const std::string user = profileJson("u1", "friend");
    struct Case {
        const char* name;
        unsigned status;
        std::string body;
        std::string expect;  // the result as text, or "throw:<message>"
    };
    // `path` is not used. The result is reduced to its id as JSON text, or "absent".
    auto profileCall = [&](FakeRelay& relay, const std::string& path, auto call) {
        (void)path;
        auto result = test::runSync(io, call(SocialApi(relay.send())));
        return result ? json::serialize(json::value((*result).at("id"))) : std::string("absent");
    };
    const Case cases[] = {
        {"found", 200, R"({"user":)" + user + "}", R"("u1")"},
        {"not found", 404, R"({"error":"User not found"})", "absent"},
        {"not a profile", 200, R"({"user":{"id":"u1"}})", "absent"},
        {"status unknown", 200, R"({"user":)" + profileJson("u1", "blocked") + "}", "absent"},
        {"refused", 403, R"({"error":"nope"})", "throw:Failed to get user profile: 403 (nope)"},
        {"server trouble", 500, "oops", "throw:Failed to get user profile: 500"},
    };
    for (const auto& c : cases) {
        FakeRelay relay;
        relay.answers["/v1/user/u1"] = {{c.status, c.body}};
        std::string got;
        std::string thrown = errorOf([&] {
            got = profileCall(relay, "/v1/user/u1", [](SocialApi api) { return api.getUserProfile("u1", quick()); });
        });
        EXPECT_EQ(thrown.empty() ? got : "throw:" + thrown, c.expect) << c.name;
        // Only a failure that may pass is asked again.
        EXPECT_EQ(relay.asked.size(), c.status >= 500 ? 3u : 1u) << c.name;
    }

    // Search: 404 and a malformed answer are both "nobody".
    for (auto [status, body] : std::vector<std::pair<unsigned, std::string>>{
             {404, "{}"}, {200, R"({"users":[{"id":1}]})"}, {200, R"({"people":[]})"}}) {
        // The answer is keyed on the encoded path, so these rows also pin how "a b&c" is escaped
        // into the query.
        FakeRelay relay;
        relay.answers["/v1/user/search?query=a%20b%26c"] = {{status, body}};
        auto found = test::runSync(io, SocialApi(relay.send()).searchUsersByUsername("a b&c", quick()));
        EXPECT_TRUE(found.empty()) << body;
    }

    // Friends list: invalid is "nothing" (the caller keeps its set); 404 is a failure.
    {
        FakeRelay relay;
        // One entry lacking profile fields makes the whole list invalid, so nothing is returned
        // rather than a partial list.
        relay.answers["/v1/friends"] = {{200, R"({"friends":[)" + user + R"(,{"id":"x"}]})"}};
        EXPECT_FALSE(test::runSync(io, SocialApi(relay.send()).getFriendsList(quick())).has_value());
        relay.answers["/v1/friends"] = {{404, "{}"}};
        EXPECT_EQ(errorOf([&] { test::runSync(io, SocialApi(relay.send()).getFriendsList(quick())); }),
                  "Failed to get friends list: 404");
    }

    // A request to oneself ends at once and says why; a missing GitHub link is an absent answer.
    {
        FakeRelay relay;
        relay.answers["/v1/friends/add"] = {{400, R"({"error":"Cannot send a friend request to yourself"})"}};
        EXPECT_EQ(errorOf([&] { test::runSync(io, SocialApi(relay.send()).sendFriendRequest("me", quick())); }),
                  "Failed to add friend: 400 (Cannot send a friend request to yourself)");
        // Only one request is made, because a 400 is not retried. The body carries the target id
        // under "uid".
        EXPECT_EQ(relay.asked, (std::vector<std::string>{"POST /v1/friends/add"}));
        EXPECT_EQ(relay.bodies[0], R"({"uid":"me"})");
        // The 503 is retried; the following 200 with a null user then comes back as absent.
        relay.answers["/v1/friends/remove"] = {{503, ""}, {200, R"({"user":null})"}};
        EXPECT_FALSE(test::runSync(io, SocialApi(relay.send()).removeFriend("u1", quick())).has_value());
    }

    // The feed: a mismatch is a failure of its own.
    {
        FakeRelay relay;
        // The item lacks a cursor and body, so it does not match the feed format. Unlike other
        // calls, this throws instead of returning nothing.
        relay.answers["/v1/feed"] = {{200, R"({"items":[{"id":"f"}],"hasMore":false})"}};
        EXPECT_EQ(errorOf([&] { test::runSync(io, SocialApi(relay.send()).fetchFeed({}, quick())); }),
                  "Invalid feed response format");
    }
}

// feedPath writes limit first, then after or before. feedUserId reads uid only for friend_request
// and friend_accepted items.
TEST(SocialApi, FeedQueryAndUserIds) {
    EXPECT_EQ(feedPath({}), "/v1/feed");
    EXPECT_EQ(feedPath({100, std::nullopt, std::string("c_12")}), "/v1/feed?limit=100&after=c_12");
    EXPECT_EQ(feedPath({5, std::string("c_1"), std::nullopt}), "/v1/feed?limit=5&before=c_1");
    EXPECT_EQ(feedUserId(json::parse(R"({"kind":"friend_request","uid":"u"})")), "u");
    EXPECT_EQ(feedUserId(json::parse(R"({"kind":"friend_accepted","uid":"v"})")), "v");
    EXPECT_EQ(feedUserId(json::parse(R"({"kind":"text","text":"hi","uid":"w"})")), std::nullopt);

    // Display names: first and last name, empty parts left out, else the user name.
    const std::pair<const char*, const char*> names[] = {
        {R"({"firstName":"Ada","lastName":null,"username":"ada"})", "Ada"},
        {R"({"firstName":"Ada","lastName":"Lovelace","username":"ada"})", "Ada Lovelace"},
        {R"({"firstName":"","lastName":null,"username":"ada"})", "ada"},
        {R"({"firstName":"","lastName":"Lovelace","username":"ada"})", "Lovelace"},
    };
    for (auto [profile, name] : names) EXPECT_EQ(displayName(json::parse(profile).as_object()), name) << profile;
}

// Builds a text item whose id and cursor share the counter, so 12 gives "f12" and "c_12". The
// tests use this to tie known ids to cursors.
FeedItemRecord feedItem(int counter) {
    FeedItemRecord r;
    r.id = "f" + std::to_string(counter);
    r.cursor = "c_" + std::to_string(counter);
    r.body = json::parse(R"({"kind":"text","text":"t"})");
    return r;
}

// Pages of newest-first items served by cursor, like the relay's feed.
struct FeedServer {
    int newest = 0;
    std::vector<std::string> asked;
    // Serves ids 1 to newest and needs limit set. Without after, it pages down from the newest.
    // With after, it pages up from the cursor.
    FeedPage page(const FeedOptions& o) const {
        FeedPage p;
        int from = newest;
        int to = 1;
        if (o.after) {
            // after = newer than the cursor: the oldest newer ones first, as a relay pages upwards
            int after = std::stoi(o.after->substr(2));
            for (int c = after + 1; c <= newest && static_cast<int>(p.items.size()) < *o.limit; ++c)
                p.items.push_back(feedItem(c));
            // Example: after c_10 with limit 100 and newest 2000, items 11–110 are returned, and
            // 110 < 2000 gives hasMore true.
            p.hasMore = after + *o.limit < newest;
            return p;
        }
        for (int c = from; c >= to && static_cast<int>(p.items.size()) < *o.limit; --c) p.items.push_back(feedItem(c));
        // Example: newest 450 with limit 100 returns items 450–351, and 350 ≥ 1 gives hasMore
        // true. Newest 30 returns all 30, and -70 ≥ 1 is false.
        p.hasMore = from - *o.limit >= to;
        return p;
    }
    FetchFeedPage fetch() {
        return [this](FeedOptions o) -> asio::awaitable<FeedPage> {
            // Records each request as "newest" or "after <cursor>" so the sequence can be compared
            // with the expected one.
            asked.push_back(o.after ? "after " + *o.after : "newest");
            co_return page(o);
        };
    }
};

TEST(SocialFeed, PagingStopsAtKnownItemsTheLimitOrTheEnd) {
    asio::io_context io;
    struct Case {
        const char* name;
        int newest;
        std::set<std::string> known;
        std::optional<std::string> head;
        std::size_t items;
        std::vector<std::string> asked;
    };
    const Case cases[] = {
        // No head: the newest page only (paging on from its oldest item would fetch it again).
        {"empty store, short feed", 30, {}, std::nullopt, 30, {"newest"}},
        {"empty store, long feed", 450, {}, std::nullopt, 100, {"newest"}},
        // From the head on while there is more, at most 500.
        {"far behind",
         2000,
         {"f10"},
         std::string("c_10"),
         500,
         {"after c_10", "after c_110", "after c_210", "after c_310", "after c_410"}},
        // A page holding a known item ends the run.
        {"caught up", 150, {"f150"}, std::string("c_100"), 50, {"after c_100"}},
    };
    for (const auto& c : cases) {
        FeedServer server;
        server.newest = c.newest;
        auto fetch = server.fetch();
        // Trace for "far behind": each page of 100 moves the cursor to its newest item, 11–110,
        // then from c_110, and so on. After the fifth page, 411–510, there are 500 items, so
        // paging stops though hasMore is still true.
        auto items = test::runSync(io, collectFeedPages(fetch, c.known, c.head));
        EXPECT_EQ(items.size(), c.items) << c.name;
        EXPECT_EQ(server.asked, c.asked) << c.name;
    }
}

// io is declared before store, so the store is destroyed first while its executor still exists.
struct StoreFixture {
    asio::io_context io;
    std::unique_ptr<store::Store> store;
    StoreFixture() {
        store::Store::Options o;
        o.executor = io.get_executor();
        store = std::make_unique<store::Store>(std::move(o));
    }
};

TEST(SocialSync, FeedKeepsOnlyItemsWhoseUserIsKnown) {
    StoreFixture f;
    FakeRelay relay;
    // The path includes limit=100. With an empty store, the first fetch asks for the newest page
    // of 100.
    relay.answers["/v1/feed?limit=100"] = {{200, R"({"hasMore":false,"items":[
        {"id":"a","repeatKey":"friend:u1","cursor":"c_3","createdAt":3,"body":{"kind":"friend_request","uid":"u1"}},
        {"id":"b","repeatKey":null,"cursor":"c_2","createdAt":2,"body":{"kind":"friend_accepted","uid":"gone"}},
        {"id":"c","repeatKey":null,"cursor":"c_1","createdAt":1,"body":{"kind":"text","text":"Welcome"}},
        {"id":"d","repeatKey":null,"cursor":"c_4","createdAt":4,"body":{"kind":"poll","question":"?"}}]})"}};
    relay.answers["/v1/user/u1"] = {{200, R"({"user":)" + profileJson("u1", "pending") + "}"}};
    relay.answers["/v1/user/gone"] = {{404, "{}"}};
    // With the users answered as set here, the stored feed keeps d, a and c. Item b's user got
    // 404, so b is dropped. Items are ordered newest first, and the head becomes the newest
    // cursor, c_4. The 404 user is stored as null, which still counts as known.
    auto sync = SocialSync::create(*f.store, SocialApi(relay.send()), {});
    test::runSync(f.io, sync->fetchFeed());
    std::vector<std::string> ids;
    for (const auto& item : f.store->feed().items) ids.push_back(item.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"d", "a", "c"}));
    EXPECT_EQ(f.store->feed().items[1].counter, 3);
    EXPECT_TRUE(f.store->users().at("gone").is_null());
    EXPECT_EQ(f.store->feed().head, "c_4");

    // Known users, found or not, are not asked for again.
    relay.asked.clear();
    // Duplicates and the null-recorded user send no request, since both ids are already in users.
    test::runSync(f.io, sync->assumeUsers({"u1", "gone", "u1"}));
    EXPECT_TRUE(relay.asked.empty());

    // Once stopped (signed out), nothing more reaches the store.
    relay.answers["/v1/friends"] = {{200, R"({"friends":[)" + profileJson("u1", "friend") + "]}"}};
    sync->stop();
    // fetchFriends may throw after stop. The exception is swallowed so that the check below looks
    // only at the store.
    test::runSync(f.io, [&]() -> asio::awaitable<void> {
        try {
            co_await sync->fetchFriends();
        } catch (const std::exception&) {}
    }());
    EXPECT_FALSE(f.store->friendsLoaded());
}

TEST(SocialSync, FriendsListReplacesTheSetAndAnswersMoveOneUser) {
    StoreFixture f;
    FakeRelay relay;
    auto sync = SocialSync::create(*f.store, SocialApi(relay.send()), {});
    f.store->applyFriends({json::parse(profileJson("old", "pending")).as_object(),
                           json::parse(profileJson("u1", "requested")).as_object()});
    relay.answers["/v1/friends"] = {{200, R"({"friends":[)" + profileJson("u1", "friend") + "]}"}};
    // The fetched list replaces the whole set, so "old" disappears and u1 moves to friend.
    test::runSync(f.io, sync->fetchFriends());
    EXPECT_EQ(f.store->friends().size(), 1u);
    EXPECT_EQ(f.store->friendsWithStatus("friend").size(), 1u);
    EXPECT_TRUE(f.store->friendsWithStatus("pending").empty());

    // An invalid answer changes nothing.
    relay.answers["/v1/friends"] = {{200, R"({"friends":"many"})"}};
    test::runSync(f.io, sync->fetchFriends());
    EXPECT_EQ(f.store->friends().size(), 1u);

    // A request's answer shows the new relationship at once; a removal takes the user out.
    relay.answers["/v1/friends/add"] = {{200, R"({"user":)" + profileJson("u2", "requested") + "}"}};
    // The returned user is written into friends with its status right away, with no refetch.
    auto added = test::runSync(f.io, sync->sendFriendRequest("u2"));
    ASSERT_TRUE(added);
    EXPECT_EQ(f.store->friends().at("u2").at("status"), "requested");
    relay.answers["/v1/friends/remove"] = {{200, R"({"user":)" + profileJson("u1", "none") + "}"}};
    // The answer's status "none" takes u1 out of friends but keeps it in users.
    test::runSync(f.io, sync->removeFriend("u1"));
    EXPECT_FALSE(f.store->friends().contains("u1"));
    EXPECT_EQ(f.store->users().at("u1").at("status"), "none");
}

}  // namespace

namespace {

// The friends fetch keeps retrying a 503 with a 1–2 ms backoff. After 60 ms it is still running
// and has sent more than two requests. stop() ends it within the next 60 ms, and nothing reaches
// the store.
TEST(SocialSync, SignOutEndsARetryInFlight) {
    StoreFixture f;
    FakeRelay relay;
    relay.answers["/v1/friends"] = {{503, ""}};
    async::BackoffOptions fast;
    fast.minDelay = 1ms;
    fast.maxDelay = 2ms;
    auto sync = SocialSync::create(*f.store, SocialApi(relay.send()), fast);
    bool ended = false;
    // The completion handler sets `ended` whether the coroutine returned or threw.
    asio::co_spawn(f.io, sync->fetchFriends(), [&](std::exception_ptr) { ended = true; });
    f.io.run_for(60ms);
    EXPECT_FALSE(ended);
    EXPECT_GT(relay.asked.size(), 2u);
    sync->stop();
    f.io.restart();
    f.io.run_for(60ms);
    EXPECT_TRUE(ended);
    const auto asked = relay.asked.size();
    // A further 30 ms with no new request shows that no retry timer is left running after stop.
    f.io.restart();
    f.io.run_for(30ms);
    EXPECT_EQ(relay.asked.size(), asked);
    EXPECT_FALSE(f.store->friendsLoaded());
}

}  // namespace
