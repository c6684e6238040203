// How the store reaches the pages: a snapshot for `hello`, then the changes of
// each turn of the event loop as one `store.changed` patch (records upserted or
// removed by id). The session lists go as splices from the version the pages
// hold to the store's: a long change in parts over several turns, which a page
// gathers aside and shows once the last part is in. A session's messages go only to the
// pages subscribed to it: the whole list on subscribing, then the changed
// messages by id (a tool call with a sub-agent as its change, see
// `messages::toJsonChange`).
//
// Lives as long as the app; the store behind it comes and goes with the
// signed-in account (`attach`), and every page is told when it is replaced.
#pragma once

#include "store/store.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvel::store {

// The state as the pages read it, the full form.
json::object snapshotJson(const Store& store);
// The empty state of a signed-out app.
json::object emptySnapshotJson();
// The patch for one batch of changes.
json::object changesJson(const Store& store, const StoreChanges& changes);
// All of a session's messages, newest first, with `isLoaded`.
json::object messagesJson(const Store& store, std::string_view sessionId);
// A page of a session's messages, newest first: the newest `limit` ones, or with
// `before` the `limit` ones older than that message; `hasOlder` says whether
// more lie beyond. An id the conversation does not hold gives an empty page.
inline constexpr std::size_t kMessagePage = 50;
json::object messagesPageJson(const Store& store, std::string_view sessionId, std::optional<std::string_view> before,
                              std::size_t limit = kMessagePage);

// Rows `count` of the new list from `from` replace `remove` rows at `at` of the
// list as the splices before this one left it.
struct ListSplice {
    std::size_t at = 0;
    std::size_t remove = 0;
    std::size_t from = 0;
    std::size_t count = 0;
};

// The most list rows (ids) one patch carries: about 2 ms of the loop to serialise.
inline constexpr std::size_t kListRowsPerPart = 4096;

class Publication {
public:
    using ClientId = std::uint64_t;
    // Sends an event to one page, or to every page when `client` is empty.
    using Send = std::function<void(std::optional<ClientId> client, std::string_view event, json::value data)>;

    Publication(boost::asio::any_io_executor executor, Send send);
    ~Publication();
    Publication(const Publication&) = delete;
    Publication& operator=(const Publication&) = delete;

    // Follows `store` from now on (null: none, signed out). Pending changes of the
    // previous store are dropped, every subscription ends, and the pages get a
    // `store.reset` with the new snapshot.
    void attach(Store* store);
    Store* store() const { return store_; }

    json::object snapshot() const;

    // A page starts following a session's messages: returns the newest messages
    // ({messages, isLoaded, hasOlder}); older ones come through `olderMessages`.
    json::object subscribe(ClientId client, const std::string& sessionId);
    json::object olderMessages(const std::string& sessionId, std::string_view before, std::size_t limit) const;
    void unsubscribe(ClientId client, std::string_view sessionId);
    void dropClient(ClientId client);
    bool isSubscribed(ClientId client, std::string_view sessionId) const;

    // Called whenever a page subscribes to a session (the engine refreshes it).
    void setSubscribeHook(std::function<void(const std::string& sessionId)> hook) { subscribeHook_ = std::move(hook); }
    // Sees each turn's changes after the pages were told, with the store they apply to.
    using ChangesHook = std::function<void(const Store& store, const StoreChanges& changes)>;
    void setChangesHook(ChangesHook hook) { changesHook_ = std::move(hook); }

    // Publishes what changed now instead of at the end of the turn.
    void flush();

private:
    void schedule();
    // The next part of the lists on their way to the pages, if any.
    std::optional<json::object> nextListsPart();
    json::object movedRowsPart(const std::deque<ListsChange>& changes);

    boost::asio::any_io_executor executor_;
    Send send_;
    Store* store_ = nullptr;
    // Session id -> subscribed pages.
    std::map<std::string, std::set<ClientId>, std::less<>> subscribers_;
    // Session id -> the form last sent of each of its tool calls with children,
    // for subscribed sessions: what the next change of such a call is sent
    // against. A page merges changes by id, so one that subscribed later (and
    // holds a newer form) ends with the same tree.
    std::map<std::string, std::unordered_map<std::string, MessagePtr>, std::less<>> sentTrees_;
    std::function<void(const std::string&)> subscribeHook_;
    ChangesHook changesHook_;
    // The version of the lists the pages last got; the store keeps the
    // changes since, which the next parts carry.
    std::uint64_t sentVersion_ = 0;
    // Versions of lists that pages loaded whole with `hello` ahead of the
    // others: changes are cut there, so that theirs start where they stand.
    mutable std::set<std::uint64_t> cuts_;
    struct ListsSending {
        std::uint64_t from = 0;
        std::uint64_t to = 0;
        std::shared_ptr<const SessionsData> flat;
        std::shared_ptr<const SessionListViewData> grouped;
        std::vector<ListSplice> flatSplices;
        std::vector<ListSplice> groupedSplices;
        std::size_t flatIndex = 0, flatDone = 0;  // the splice under way and its rows sent
        std::size_t groupedIndex = 0, groupedDone = 0;
        std::uint64_t part = 0;
    };
    std::optional<ListsSending> sending_;
    bool scheduled_ = false;
    // Cleared on destruction so that a posted flush does nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quorvel::store
