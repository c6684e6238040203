// Search across conversations: the index follows the store's message changes
// and answers `search.messages`. It lives on a worker thread of its own: a start
// can bring a hundred thousand messages at once, and what the loop does per turn
// is only to hand over the changed messages (immutable, shared). The worker takes
// everything waiting in one transaction, which also keeps the index's segments
// few; a query first takes what is still waiting, so it sees every message the
// store published before it was asked.
#include "app/core_app.hpp"

#include "app/call_params.hpp"
#include "search/message_index.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <mutex>
#include <variant>

namespace quorvel::app {

namespace json = boost::json;
namespace asio = boost::asio;
using bridge::Call;

struct CoreApp::SearchFeed {
    // What the worker is to do, in the order the store did it.
    struct Put {
        std::string sessionId;
        store::MessagePtr message;
    };
    struct RemoveSession {
        std::string sessionId;
    };
    struct Clear {};
    using Op = std::variant<Put, RemoveSession, Clear>;

    struct Answer {
        std::vector<search::SessionHits> groups;
        std::size_t indexed = 0;
    };

    ~SearchFeed() {
        // Queued work is dropped, not run: the index goes with the feed.
        worker.stop();
        worker.join();
    }

    // Loop side.
    void clear() {
        store = nullptr;
        push([](std::vector<Op>& ops) {
            ops.clear();  // nothing queued of the old store is worth indexing
            ops.emplace_back(Clear{});
        });
    }

    void take(const store::Store& from, const store::StoreChanges& changes) {
        if (store != &from) {
            clear();
            store = &from;
        }
        if (changes.removedSessions.empty() && changes.messages.empty()) return;
        push([&](std::vector<Op>& ops) {
            for (const auto& id : changes.removedSessions) ops.emplace_back(RemoveSession{id});
            for (const auto& [sessionId, ids] : changes.messages) {
                const store::SessionMessages* entry = from.sessionMessages(sessionId);
                if (!entry) continue;
                for (const auto& id : ids)
                    if (const store::MessagePtr* m = entry->find(id)) ops.emplace_back(Put{sessionId, *m});
            }
        });
    }

    asio::awaitable<Answer> query(std::string text, std::size_t limit) {
        auto op = asio::co_spawn(
            worker.get_executor(),
            [this, text = std::move(text), limit]() -> asio::awaitable<Answer> {
                drain();
                co_return Answer{index.query(text, limit), index.size()};
            },
            asio::use_awaitable);
        co_return co_await std::move(op);
    }

    const store::Store* store = nullptr;  // loop only

private:
    template <class Edit>
    void push(Edit&& edit) {
        bool post = false;
        {
            std::lock_guard lock(mutex);
            edit(queued);
            post = !posted && !queued.empty();
            posted = posted || post;
        }
        if (post) asio::post(worker, [this] { drain(); });
    }

    // Worker side: everything waiting, in one transaction.
    void drain() {
        std::vector<Op> ops;
        {
            std::lock_guard lock(mutex);
            ops.swap(queued);
            posted = false;
        }
        if (ops.empty()) return;
        std::string session;
        std::vector<store::MessagePtr> keep;
        std::vector<const messages::Message*> batch;
        auto flush = [&] {
            if (!batch.empty()) index.put(session, batch);
            batch.clear();
            keep.clear();
        };
        index.inTransaction([&] {
            for (auto& op : ops) {
                if (auto* put = std::get_if<Put>(&op)) {
                    if (put->sessionId != session) {
                        flush();
                        session = put->sessionId;
                    }
                    batch.push_back(put->message.get());
                    keep.push_back(std::move(put->message));
                    continue;
                }
                flush();
                session.clear();
                if (auto* remove = std::get_if<RemoveSession>(&op)) index.removeSession(remove->sessionId);
                else index.clear();
            }
            flush();
        });
    }

    std::mutex mutex;
    std::vector<Op> queued;  // under `mutex`
    bool posted = false;     // under `mutex`: a drain is on its way
    search::MessageIndex index;  // worker only
    // Last, so it stops before the rest goes.
    asio::thread_pool worker{1};
};

void CoreApp::clearSearch() {
    if (search_) search_->clear();
}

void CoreApp::registerSearchMethods() {
    search_ = std::make_shared<SearchFeed>();
    storePublication_->setChangesHook([feed = search_.get()](const store::Store& store, const store::StoreChanges& changes) {
        feed->take(store, changes);
    });

    bridge_.on("search.messages", [this](Call& call) -> asio::awaitable<json::value> {
        std::string text = stringParam(call, "text");
        auto limit = optionalIntegerParam(call, "limit").value_or(200);
        if (!store_) search_->clear();
        auto answering = search_->query(text, static_cast<std::size_t>(limit));
        SearchFeed::Answer answer = co_await std::move(answering);
        json::array groups;
        for (auto& group : answer.groups) {
            json::array hits;
            for (auto& hit : group.hits) {
                json::array ranges;
                for (auto [start, end] : hit.ranges) ranges.push_back(json::array{start, end});
                hits.push_back(json::object{{"messageId", std::move(hit.messageId)},
                                            {"createdAt", hit.createdAt},
                                            {"line", std::move(hit.line)},
                                            {"ranges", std::move(ranges)}});
            }
            groups.push_back(json::object{{"sessionId", std::move(group.sessionId)}, {"hits", std::move(hits)}});
        }
        co_return json::object{{"text", std::move(text)}, {"indexed", answer.indexed}, {"groups", std::move(groups)}};
    });
}

}  // namespace quorvel::app
