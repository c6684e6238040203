// Search across conversations: the index follows the store's message changes
// and answers `search.messages`. A session's first page can bring thousands of
// messages at once, so they are indexed a slice per turn of the loop, and a query
// first catches up with what is still waiting.
#include "app/core_app.hpp"

#include "app/call_params.hpp"
#include "search/message_index.hpp"

#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include <deque>

namespace quorvel::app {

namespace json = boost::json;
namespace asio = boost::asio;
using bridge::Call;

namespace {
// Messages indexed per turn: a few milliseconds of work at most.
constexpr std::size_t kSlice = 200;
}  // namespace

struct CoreApp::SearchFeed : std::enable_shared_from_this<SearchFeed> {
    explicit SearchFeed(asio::any_io_executor executor) : executor(std::move(executor)) {}

    asio::any_io_executor executor;
    search::MessageIndex index;
    const store::Store* store = nullptr;
    std::deque<std::pair<std::string, store::MessagePtr>> waiting;
    bool posted = false;

    void clear() {
        index.clear();
        waiting.clear();
        store = nullptr;
    }

    void take(const store::Store& from, const store::StoreChanges& changes) {
        if (store != &from) {
            clear();
            store = &from;
        }
        for (const auto& id : changes.removedSessions) {
            index.removeSession(id);
            std::erase_if(waiting, [&](const auto& entry) { return entry.first == id; });
        }
        for (const auto& [sessionId, ids] : changes.messages) {
            const store::SessionMessages* entry = from.sessionMessages(sessionId);
            if (!entry) continue;
            for (const auto& id : ids)
                if (const store::MessagePtr* m = entry->find(id)) waiting.emplace_back(sessionId, *m);
        }
        schedule();
    }

    void schedule() {
        if (posted || waiting.empty()) return;
        posted = true;
        asio::post(executor, [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            self->posted = false;
            self->drain(kSlice);
            self->schedule();
        });
    }

    void drain(std::size_t most) {
        while (!waiting.empty() && most > 0) {
            // Consecutive messages of one session go in one transaction.
            const std::string session = waiting.front().first;
            std::vector<store::MessagePtr> keep;
            std::vector<const messages::Message*> batch;
            while (!waiting.empty() && most > 0 && waiting.front().first == session) {
                keep.push_back(std::move(waiting.front().second));
                batch.push_back(keep.back().get());
                waiting.pop_front();
                --most;
            }
            index.put(session, batch);
        }
    }
};

void CoreApp::clearSearch() {
    if (search_) search_->clear();
}

void CoreApp::registerSearchMethods() {
    search_ = std::make_shared<SearchFeed>(bridge_.executor());
    storePublication_->setChangesHook([feed = search_.get()](const store::Store& store, const store::StoreChanges& changes) {
        feed->take(store, changes);
    });

    bridge_.on("search.messages", [this](Call& call) -> asio::awaitable<json::value> {
        std::string text = stringParam(call, "text");
        auto limit = optionalIntegerParam(call, "limit").value_or(200);
        if (!store_) search_->clear();
        search_->drain(search_->waiting.size());
        json::array groups;
        for (auto& group : search_->index.query(text, static_cast<std::size_t>(limit))) {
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
        co_return json::object{{"text", std::move(text)}, {"indexed", search_->index.size()}, {"groups", std::move(groups)}};
    });
}

}  // namespace quorvel::app
