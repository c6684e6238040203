// What the account's cache on this device gives a start: the last session and
// machine lists and, when a page opens a session, its newest records. All of it
// goes through the same decoding as a fetch; the relay's answers then replace it
// by the usual rules.
#include "sync/engine_internal.hpp"
#include "messages/normalize.hpp"
#include "sync/decoders.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <span>
#include <unordered_set>

namespace quorvel::sync {

namespace asio = boost::asio;
using namespace detail;

namespace {

// The cache holds a session's newest records, so its oldest ones may answer
// tool calls it does not hold. The reducer drops such an answer and would later
// take the fetched copy for a duplicate, leaving the call running for good. The
// records are therefore read from the first user message on, and from after
// the last answer to a call not among them.
std::size_t firstSelfContained(const std::vector<messages::NormalizedMessage>& batch) {
    std::size_t start = 0;
    while (start < batch.size() && batch[start].role != messages::Role::User) ++start;
    for (;;) {
        std::unordered_set<std::string> calls;
        std::optional<std::size_t> lastDangling;
        for (std::size_t i = start; i < batch.size(); ++i) {
            for (const auto& item : batch[i].items) {
                if (item.type == messages::ItemType::ToolCall) calls.insert(item.id);
                if (item.type == messages::ItemType::ToolResult && !calls.contains(item.toolUseId)) lastDangling = i;
            }
        }
        if (!lastDangling) return start;
        start = *lastDangling + 1;
    }
}

}  // namespace

void SyncEngine::loadCachedLists() {
    auto& cache = options_.cache;
    if (!cache || !encryption_) return;
    const auto began = std::chrono::steady_clock::now();
    std::size_t sessionCount = 0;
    std::size_t machineCount = 0;
    if (auto items = cache->sessions()) {
        const json::value body = json::object{{"sessions", std::move(*items)}};
        if (auto list = decodeSessionList(body, *encryption_)) {
            for (const auto& [id, key] : list->dataKeys) sessionSync(id)->dataKey = key;
            // Whether a session's process runs is the relay's to say now, not the cache's.
            for (auto& s : list->sessions) {
                s.active = false;
                s.thinking = false;
            }
            sessionCount = list->sessions.size();
            store_.applySessions(std::move(list->sessions), store_.sessionsVersion());
            store_.applyReady();
        }
    }
    if (auto items = cache->machines()) {
        if (auto list = decodeMachineList(json::value(std::move(*items)), *encryption_)) {
            for (auto& m : *list) m.active = false;
            machineCount = list->size();
            store_.applyMachines(std::move(*list), true);
        }
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    logLine("from the cache: " + std::to_string(sessionCount) + " sessions, " + std::to_string(machineCount) +
            " machines in " + std::to_string(ms.count()) + " ms");

    // Then every cached conversation, newest session first and one per turn of
    // the loop, so that search finds what the device holds and not only what a
    // page opened this run; a page's calls and the relay's answers go in between.
    std::vector<std::string> ids;
    for (const auto* s : store_.allSessions()) ids.push_back(s->id);
    if (ids.empty()) return;
    spawnDetached(executor_, [](std::shared_ptr<SyncEngine> self, std::vector<std::string> ids) -> asio::awaitable<void> {
        for (const auto& id : ids) {
            auto turn = asio::post(self->executor_, asio::use_awaitable);  // (own statement: GCC 12)
            co_await std::move(turn);
            if (self->stopped_) co_return;
            self->openCachedMessages(id);
        }
    }(shared_from_this(), std::move(ids)));
}

void SyncEngine::openCachedMessages(const std::string& sessionId) {
    if (stopped_ || !options_.cache || !encryption_ || !store_.session(sessionId)) return;
    if (!cacheOpened_.insert(sessionId).second) return;
    // Once fetched or holding messages, the store knows more than the cache.
    if (auto it = sessions_.find(sessionId); it != sessions_.end() && (it->second->lastSeq || it->second->draining))
        return;
    if (const auto* held = store_.sessionMessages(sessionId); held && !held->messages().empty()) return;
    auto enc = encryption_->getSessionEncryption(sessionId);
    if (!enc) return;
    const auto records = options_.cache->messages(sessionId);
    if (records.empty()) return;
    const auto decrypted = enc->decryptMessages(std::span<const crypto::ServerMessage>(records));
    auto batch = messages::normalizeMessages(decrypted);
    const auto start = firstSelfContained(batch);
    batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(start));
    if (batch.empty()) return;
    // Applied at once, so the page's subscription answers with them. The first
    // fetch still starts from the beginning (no sequence number is taken from
    // here) and the reducer knows these records by their ids when they come again.
    // Straight into the store: the hooks are for news, and this is none.
    store_.applyMessages(sessionId, std::move(batch));
    store_.applyMessagesLoaded(sessionId);
}

}  // namespace quorvel::sync
