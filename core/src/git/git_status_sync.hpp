// One git status refresher per project: sessions in the same folder on the
// same machine share it. A refresher runs every command through the session
// that created it, never two refreshes at once, and stores what it finds for
// that session and its project.
#pragma once

#include "git/git_commands.hpp"
#include "git/project_manager.hpp"
#include "async/async_lock.hpp"
#include "async/invalidate_sync.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace quorvel::git {

class GitStatusSync {
public:
    // Makes the remote shell of a session in its folder.
    using ShellFactory = std::function<SessionShell(const std::string& sessionId, const std::string& cwd)>;
    // Stores a session's status (null: not a work tree) where the UI reads it;
    // the project's copy is already in the project manager when this is called.
    using Sink = std::function<void(const std::string& sessionId, const std::optional<GitStatus>& status)>;
    using Clock = std::function<std::int64_t()>;

    GitStatusSync(boost::asio::any_io_executor executor, ProjectManager& projects, ShellFactory shells, Sink sink,
                  Clock clock = {});
    ~GitStatusSync();
    GitStatusSync(const GitStatusSync&) = delete;
    GitStatusSync& operator=(const GitStatusSync&) = delete;

    // The session's project refresher, created on first use.
    async::InvalidateSync& getSync(const std::string& sessionId);
    void invalidate(const std::string& sessionId);
    // Every refresher (the realtime channel reconnected).
    void invalidateAll();
    void stop(const std::string& sessionId);
    void clearForSession(const std::string& sessionId);

    std::size_t refresherCount() const { return refreshers_.size(); }

private:
    struct Refresher {
        std::string creator;
        std::set<std::string> sessions;
        std::unique_ptr<async::InvalidateSync> queue;
    };
    boost::asio::awaitable<void> refresh(std::string sessionId);
    void store(const std::string& sessionId, const std::optional<GitStatus>& status);

    boost::asio::any_io_executor executor_;
    ProjectManager& projects_;
    ShellFactory shells_;
    Sink sink_;
    Clock clock_;
    std::map<std::string, Refresher> refreshers_;        // by project key text (or "session:<id>")
    std::map<std::string, std::string> keyBySession_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quorvel::git
