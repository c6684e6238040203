// Search across conversations: the index follows the store's message changes
// and answers `search.messages`. It lives on worker threads of its own: a start
// can bring a hundred thousand messages at once, and what the loop does per turn
// is only to hand over the changed messages (immutable, shared). Sessions are
// spread over one index per core, each with its own thread, so building the
// index at start uses every core; a session's messages always go to the same
// index. Each worker takes everything waiting in one transaction, which also
// keeps the index's segments few; a query first takes what is still waiting, so
// it sees every message the store published before it was asked.
#include "app/core_app.hpp"

#include "app/call_params.hpp"
#include "search/message_index.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

namespace quorvel::app {

namespace json = boost::json;
namespace asio = boost::asio;
using bridge::Call;

namespace {

// What a worker is to do, in the order the store did it.
struct Put {
    std::string sessionId;
    store::MessagePtr message;
};
struct RemoveSession {
    std::string sessionId;
};
struct Clear {};
using Op = std::variant<Put, RemoveSession, Clear>;

// One index and the thread that owns it.
class Shard {
public:
    ~Shard() {
        // Queued work is dropped, not run: the index goes with the shard.
        worker_.stop();
        worker_.join();
    }

    template <class Edit>
    void push(Edit&& edit) {
        bool post = false;
        {
            std::lock_guard lock(mutex_);
            edit(queued_);
            post = !posted_ && !queued_.empty();
            posted_ = posted_ || post;
        }
        if (post) asio::post(worker_, [this] { drain(); });
    }

    struct Answer {
        std::vector<search::SessionHits> groups;
        std::size_t indexed = 0;
    };

    asio::awaitable<Answer> query(std::string text, std::size_t limit) {
        return asio::co_spawn(
            worker_.get_executor(),
            [this, text = std::move(text), limit]() -> asio::awaitable<Answer> {
                drain();
                co_return Answer{index_.query(text, limit), index_.size()};
            },
            asio::use_awaitable);
    }

private:
    // Worker side: everything waiting, in one transaction.
    void drain() {
        std::vector<Op> ops;
        {
            std::lock_guard lock(mutex_);
            ops.swap(queued_);
            posted_ = false;
        }
        if (ops.empty()) return;
        std::string session;
        std::vector<store::MessagePtr> keep;
        std::vector<const messages::Message*> batch;
        auto flush = [&] {
            if (!batch.empty()) index_.put(session, batch);
            batch.clear();
            keep.clear();
        };
        index_.inTransaction([&] {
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
                if (auto* remove = std::get_if<RemoveSession>(&op)) index_.removeSession(remove->sessionId);
                else index_.clear();
            }
            flush();
        });
    }

    std::mutex mutex_;
    std::vector<Op> queued_;  // under `mutex_`
    bool posted_ = false;     // under `mutex_`: a drain is on its way
    search::MessageIndex index_;  // worker only
    // Last, so it stops before the rest goes.
    asio::thread_pool worker_{1};
};

}  // namespace

struct CoreApp::SearchFeed {
    struct Answer {
        std::vector<search::SessionHits> groups;
        std::size_t indexed = 0;
    };

    SearchFeed() {
        // One index per core, at most four: past that the merge of answers costs more than it saves.
        std::size_t count = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
        for (std::size_t i = 0; i < count; ++i) shards.push_back(std::make_unique<Shard>());
    }

    // Loop side.
    void clear() {
        store = nullptr;
        for (auto& shard : shards)
            shard->push([](std::vector<Op>& ops) {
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
        std::vector<std::vector<Op>> routed(shards.size());
        for (const auto& id : changes.removedSessions) routed[shardOf(id)].emplace_back(RemoveSession{id});
        for (const auto& [sessionId, ids] : changes.messages) {
            const store::SessionMessages* entry = from.sessionMessages(sessionId);
            if (!entry) continue;
            auto& ops = routed[shardOf(sessionId)];
            for (const auto& id : ids)
                if (const store::MessagePtr* m = entry->find(id)) ops.emplace_back(Put{sessionId, *m});
        }
        for (std::size_t i = 0; i < shards.size(); ++i)
            if (!routed[i].empty())
                shards[i]->push([&](std::vector<Op>& ops) { std::move(routed[i].begin(), routed[i].end(), std::back_inserter(ops)); });
    }

    asio::awaitable<Answer> query(std::string text, std::size_t limit) {
        // One shard after the other: each answers in milliseconds, and a query is a person typing.
        std::vector<std::vector<search::SessionHits>> parts;
        Answer answer;
        for (auto& shard : shards) {
            Shard::Answer part = co_await shard->query(text, limit);
            answer.indexed += part.indexed;
            parts.push_back(std::move(part.groups));
        }
        answer.groups = search::mergeHits(std::move(parts), limit);
        co_return answer;
    }

    const store::Store* store = nullptr;  // loop only

private:
    std::size_t shardOf(const std::string& sessionId) const { return std::hash<std::string>{}(sessionId) % shards.size(); }

    std::vector<std::unique_ptr<Shard>> shards;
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
