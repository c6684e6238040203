// What the engine's files share: the per-session record and small helpers.
// Only the engine's own sources include this.
#pragma once

#include "encoding/json_fields.hpp"
#include "log/dev_log.hpp"
#include "sync/engine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/json/parse.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::sync {

namespace detail {

using encoding::stringField;
using encoding::wholeField;

inline void logLine(const std::string& line) { log::devLog().append("sync: " + line); }

inline json::value parseBody(const net::HttpResponse& response) {
    boost::system::error_code ec;
    auto value = json::parse(response.body, ec);
    return ec ? json::value(nullptr) : value;
}

inline bool truthy(const json::value* v) { return v && v->is_bool() && v->as_bool(); }

// Detached work: failures are the queues' business or ignorable; a stop ends it quietly.
inline void spawnDetached(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> op) {
    boost::asio::co_spawn(executor, std::move(op), [](std::exception_ptr) {});
}

inline std::string failureText(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown failure";
}

inline bool isStop(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const SyncStopped&) {
        return true;
    } catch (...) {
    }
    return false;
}

}  // namespace detail

struct SyncEngine::SessionSync {
    explicit SessionSync(std::string sessionId, const boost::asio::any_io_executor& executor)
        : id(std::move(sessionId)), lock(std::make_shared<async::AsyncLock>(executor)) {}
    std::string id;
    std::unique_ptr<async::InvalidateSync> messages;
    std::unique_ptr<async::InvalidateSync> send;
    std::optional<std::int64_t> lastSeq;
    struct Outgoing {
        std::string localId;
        std::string content;
        // Posted without an answer (or restored from the device): it may be on
        // the relay already, so it is looked for there before it is posted again.
        bool mayHaveLanded = false;
    };
    std::vector<Outgoing> outbox;
    // Local ids of outbox entries that fetched pages showed on the relay, and the
    // number of fetches that completed, so the send queue can tell that a fetch
    // ran after it asked for one.
    std::set<std::string> landed;
    std::uint64_t fetchStarts = 0;    // fetches begun
    std::uint64_t fetchedThrough = 0;  // the number of the last fetch begun that completed

    // A message of the relay's: when it is one of ours still in the outbox, it landed.
    void sawOnRelay(const std::optional<std::string>& localId) {
        if (!localId || outbox.empty()) return;
        for (const auto& o : outbox)
            if (o.localId == *localId) {
                landed.insert(*localId);
                return;
            }
    }
    std::vector<messages::NormalizedMessage> queue;
    bool draining = false;
    std::shared_ptr<async::AsyncLock> lock;
    std::optional<crypto::Key> dataKey;
    bool deleted = false;

    void stop() {
        deleted = true;
        if (messages) messages->stop();
        if (send) send->stop();
    }
};

}  // namespace quorvel::sync
