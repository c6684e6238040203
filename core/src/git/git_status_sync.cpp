/*
 * Keeps one coalescing refresh queue per project key, shared by the sessions placed in the same
 * machine and folder, and sends each refresh result to the project manager and then to the sink.
 * getSync maps a session to its key through keyBySession_ and creates the queue on first use. The
 * queue's command runs refresh under the session that created it. stop and clearForSession detach
 * a session, and rebuild the queue for the remaining sessions when that creator leaves. The shared
 * alive_ flag lets a queued command, or a fetch resuming after its await, return without touching
 * members once the destructor has run.
 */
#include "git/git_status_sync.hpp"

#include <chrono>

namespace quorvel::git {

namespace {

std::int64_t systemNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

GitStatusSync::GitStatusSync(boost::asio::any_io_executor executor, ProjectManager& projects, ShellFactory shells,
                             Sink sink, Clock clock)
    : executor_(std::move(executor)),
      projects_(projects),
      shells_(std::move(shells)),
      sink_(std::move(sink)),
      clock_(clock ? std::move(clock) : Clock(systemNow)) {}

GitStatusSync::~GitStatusSync() {
    *alive_ = false;
    for (auto& [key, r] : refreshers_) r.queue->stop();
}

async::InvalidateSync& GitStatusSync::getSync(const std::string& sessionId) {
    if (auto known = keyBySession_.find(sessionId); known != keyBySession_.end())
        return *refreshers_.at(known->second).queue;
    const auto place = projects_.sessionPlace(sessionId);
    // Only a place with a non-empty machine id and path shares a project refresher. Any other
    // session gets a private "session:<id>" key whose command does nothing, so invalidating it is
    // harmless.
    const bool placed = place && place->machineId && place->path && !place->machineId->empty() && !place->path->empty();
    const std::string key = placed ? ProjectKey{*place->machineId, *place->path}.text() : "session:" + sessionId;
    // operator[] default-constructs the Refresher the first time a key is seen, and its null queue
    // marks it as new.
    auto& r = refreshers_[key];
    if (!r.queue) {
        r.creator = sessionId;
        async::InvalidateSync::Command command;
        if (placed) {
            // Captures the creator's id, so every later refresh of this project uses that
            // session's shell and stores under it until the creator stops.
            command = [this, alive = alive_, sessionId]() -> boost::asio::awaitable<void> {
                if (*alive) co_await refresh(sessionId);
            };
        } else {
            command = []() -> boost::asio::awaitable<void> { co_return; };  // no folder: nothing to refresh
        }
        r.queue = std::make_unique<async::InvalidateSync>(executor_, std::move(command));
    }
    r.sessions.insert(sessionId);
    keyBySession_[sessionId] = key;
    return *r.queue;
}

void GitStatusSync::invalidate(const std::string& sessionId) { getSync(sessionId).invalidate(); }

void GitStatusSync::invalidateAll() {
    for (auto& [key, r] : refreshers_) r.queue->invalidate();
}

void GitStatusSync::stop(const std::string& sessionId) {
    auto known = keyBySession_.find(sessionId);
    if (known == keyBySession_.end()) return;
    auto it = refreshers_.find(known->second);
    keyBySession_.erase(known);
    it->second.sessions.erase(sessionId);
    if (!it->second.sessions.empty()) {
        // The creator ran the commands; the remaining sessions get a refresher of their own.
        if (it->second.creator == sessionId) {
            auto sessions = std::move(it->second.sessions);
            it->second.queue->stop();
            refreshers_.erase(it);
            for (const auto& s : sessions) keyBySession_.erase(s);
            // Each remaining session recomputes its key from its current place. The first in set
            // order, which is the smallest id, becomes the creator of a fresh queue, and the
            // others join it when their keys still match.
            for (const auto& s : sessions) getSync(s);
        }
        return;
    }
    it->second.queue->stop();
    refreshers_.erase(it);
}

void GitStatusSync::clearForSession(const std::string& sessionId) {
    stop(sessionId);
    // Sends nullopt so the sink drops the session's status. The project's copy in the manager is
    // left as it was.
    if (sink_) sink_(sessionId, std::nullopt);
}

void GitStatusSync::store(const std::string& sessionId, const std::optional<GitStatus>& status) {
    projects_.updateSessionProjectGitStatus(sessionId, status, clock_());
    if (sink_) sink_(sessionId, status);
}

boost::asio::awaitable<void> GitStatusSync::refresh(std::string sessionId) {
    const auto place = projects_.sessionPlace(sessionId);
    if (!place || !place->path || place->path->empty()) co_return;
    auto alive = alive_;
    // The shell is made anew for each refresh, rooted at the place's folder as it stands now.
    auto found = co_await fetchGitStatus(shells_(sessionId, *place->path), clock_());
    // Re-checked after the await, because the object may have been destroyed while the fetch ran.
    if (!*alive) co_return;
    switch (found.kind) {
        case GitRefresh::Kind::keep: break;  // a failed call keeps the last good status
        case GitRefresh::Kind::notRepository: store(sessionId, std::nullopt); break;
        case GitRefresh::Kind::status: store(sessionId, found.status); break;
    }
}

}  // namespace quorvel::git
