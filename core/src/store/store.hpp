// The local store: everything of the signed-in account that the screens show
// (sessions, machines, each session's reduced conversation, git status,
// artifacts, friends, users, feed, connection and voice status) and the two
// derived session lists. Settings, local settings and the profile live in
// device::DeviceState.
//
// The store is made of slices (store/*_slice), each with its own state and
// change record: sessions (sessions, machines, conversations, lists), git
// status, the social records and the connection status; `takeChanges` composes
// their records.
//
// One store per signed-in account, used only on the core's event loop; every
// action is synchronous and atomic with respect to the others, and none touches
// the network. Actions record what they changed; the publication takes those
// records once per turn of the loop (`takeChanges`) and tells the pages.
#pragma once

#include "messages/normalized.hpp"
#include "messages/reducer.hpp"
#include "net/api_socket.hpp"
#include "persistence/device_persistence.hpp"
#include "store/git_status_slice.hpp"
#include "store/records.hpp"
#include "store/session_lists.hpp"
#include "store/sessions_slice.hpp"
#include "store/social_slice.hpp"
#include "store/status_slice.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorvel::store {

// What changed since the last `takeChanges`: each slice's own record, composed.
struct StoreChanges : SessionChanges, GitStatusChanges, SocialChanges, StatusChanges {
    bool empty() const;
};

class Store {
public:
    struct Options {
        boost::asio::any_io_executor executor;  // the realtime-mode debounce runs here
        // Drafts and permission modes are kept here; null keeps nothing (tests).
        persistence::DevicePersistence* persistence = nullptr;
        Calendar calendar = Calendar::system();
        const messages::ReducerEnv* reducerEnv = nullptr;  // null: the system one
        // The own profile id, which tells the other side of a relationship update.
        std::function<std::string()> ownUserId;
    };

    explicit Store(Options options);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // --- sessions and messages ---
    // Adds and updates the listed sessions. With `fullListAsOf` the list is the
    // whole set as the server had it when it was asked for at that
    // `sessionsVersion()`: sessions it does not name are removed with their
    // conversation, git status, draft and permission mode, except those added or
    // changed since; and sessions deleted since are not brought back.
    void applySessions(std::vector<Session> list, std::optional<std::uint64_t> fullListAsOf = std::nullopt) {
        sessions_.applySessions(std::move(list), fullListAsOf);
    }
    // A full list applied over several turns of the loop (same rules as above).
    void beginSessionList(std::uint64_t asOf) { sessions_.beginSessionList(asOf); }
    void addSessionListPart(std::vector<Session> part) { sessions_.addSessionListPart(std::move(part)); }
    void endSessionList() { sessions_.endSessionList(); }
    bool endSessionListStep(std::chrono::steady_clock::duration budget) { return sessions_.endSessionListStep(budget); }
    // Moves what activity moves on one stored session (no copy of the record);
    // false when the session is unknown.
    bool touchSession(std::string_view id, const SessionTouch& touch) { return sessions_.touchSession(id, touch); }
    // Counts the changes to the set of sessions.
    std::uint64_t sessionsVersion() const { return sessions_.sessionsVersion(); }
    void deleteSession(std::string_view id) { sessions_.deleteSession(id); }
    void applyReady() { sessions_.applyReady(); }
    using AppliedMessages = SessionsSlice::AppliedMessages;
    AppliedMessages applyMessages(std::string_view sessionId, std::vector<messages::NormalizedMessage> batch) {
        return sessions_.applyMessages(sessionId, std::move(batch));
    }
    void applyMessagesLoaded(std::string_view sessionId) { sessions_.applyMessagesLoaded(sessionId); }
    void setMessagePending(std::string_view sessionId, const std::string& localId, bool pending) {
        sessions_.setMessagePending(sessionId, localId, pending);
    }
    void updateSessionDraft(std::string_view sessionId, std::string_view text) { sessions_.updateSessionDraft(sessionId, text); }
    void updateSessionPermissionMode(std::string_view sessionId, std::string_view mode) {
        sessions_.updateSessionPermissionMode(sessionId, mode);
    }
    void updateSessionModelMode(std::string_view sessionId, std::string_view mode) {
        sessions_.updateSessionModelMode(sessionId, mode);
    }
    // `status` is the git status as the UI reads it; null removes the entry.
    void applyGitStatus(std::string_view sessionId, json::value status) { git_.apply(sessionId, std::move(status)); }

    // --- machines ---
    void applyMachines(std::vector<Machine> list, bool replace = false) { sessions_.applyMachines(std::move(list), replace); }

    // --- connection and voice status ---
    void setSocketStatus(net::SocketStatus status) { status_.setSocketStatus(status, options_.calendar.now()); }
    void setRealtimeStatus(RealtimeStatus status) { status_.setRealtimeStatus(status); }
    void setRealtimeMode(RealtimeMode mode, bool immediate = false) { status_.setRealtimeMode(mode, immediate); }
    void clearRealtimeModeDebounce() { status_.clearRealtimeModeDebounce(); }

    // --- artifacts, friends, users, feed (records as the server and the engine shape them) ---
    void applyArtifacts(const std::vector<json::object>& list, std::uint64_t asOf) { social_.applyArtifacts(list, asOf); }
    std::uint64_t artifactsVersion() const { return social_.artifactsVersion(); }
    void addArtifact(json::object artifact) { social_.updateArtifact(std::move(artifact)); }
    void updateArtifact(json::object artifact) { social_.updateArtifact(std::move(artifact)); }
    void deleteArtifact(std::string_view id) { social_.deleteArtifact(id); }
    void applyFriends(const std::vector<json::object>& list) { social_.applyFriends(list); }
    void applyRelationshipUpdate(const json::object& event) { social_.applyRelationshipUpdate(event); }
    void applyUserProfile(const json::object& profile) { social_.applyUserProfile(profile); }
    // User id -> profile, or null for a user looked up and not found.
    void applyUsers(const json::object& users) { social_.applyUsers(users); }
    void applyFeedItems(std::vector<FeedItem> items) { social_.applyFeedItems(std::move(items)); }
    void setFeedHasMore(bool hasMore) { social_.setFeedHasMore(hasMore); }

    // --- queries ---
    const SessionMap& sessions() const { return sessions_.sessions(); }
    const Session* session(std::string_view id) const { return sessions_.session(id); }
    const MachineMap& machines() const { return sessions_.machines(); }
    const Machine* machine(std::string_view id) const { return sessions_.machine(id); }
    std::vector<const Session*> getActiveSessions() const;
    bool isMutableToolCall(std::string_view sessionId, std::string_view toolUseId) const;
    const SessionMessages* sessionMessages(std::string_view id) const { return sessions_.sessionMessages(id); }
    const std::map<std::string, json::value, std::less<>>& sessionGitStatus() const { return git_.all(); }
    const json::value* gitStatus(std::string_view sessionId) const { return git_.find(sessionId); }
    bool isDataReady() const { return sessions_.isDataReady(); }
    const std::shared_ptr<const SessionsData>& sessionsData() const { return sessions_.sessionsData(); }
    const std::shared_ptr<const SessionListViewData>& sessionListViewData() const { return sessions_.sessionListViewData(); }
    std::uint64_t listsVersion() const { return sessions_.listsVersion(); }
    // The lists' changes since the version last reported sent (see SessionsSlice).
    const std::deque<ListsChange>& listChanges() const { return sessions_.listChanges(); }
    void listsSent(std::uint64_t version) { sessions_.listsSent(version); }
    void stopListChanges() { sessions_.stopListChanges(); }
    const std::map<std::string, json::object, std::less<>>& artifacts() const { return social_.artifacts(); }
    const std::map<std::string, json::object, std::less<>>& friends() const { return social_.friends(); }
    bool friendsLoaded() const { return social_.friendsLoaded(); }
    const std::map<std::string, json::value, std::less<>>& users() const { return social_.users(); }
    const FeedState& feed() const { return social_.feed(); }
    const SocketState& socket() const { return status_.socket(); }
    RealtimeStatus realtimeStatus() const { return status_.realtimeStatus(); }
    RealtimeMode realtimeMode() const { return status_.realtimeMode(); }
    // The slices, each with its own state and change record.
    const SessionsSlice& sessionsSlice() const { return sessions_; }
    const GitStatusSlice& gitStatusSlice() const { return git_; }
    const SocialSlice& social() const { return social_; }
    const StatusSlice& status() const { return status_; }

    // --- what the screens select (each waits for `isDataReady` where the screens do) ---
    const SessionsData* readySessionsData() const;
    const SessionListViewData* readySessionListViewData() const;
    std::vector<const Session*> allSessions() const;   // newest `updatedAt` first
    std::vector<const Machine*> allMachines() const;   // active only, newest `createdAt` first
    const MessagePtr* message(std::string_view sessionId, std::string_view messageId) const;
    std::optional<messages::UsageSnapshot> sessionUsage(std::string_view sessionId) const;
    std::vector<const json::object*> friendsWithStatus(std::string_view status) const {
        return social_.friendsWithStatus(status);
    }
    std::vector<const json::object*> visibleArtifacts() const;  // not drafts, newest `updatedAt` first

    // --- seams ---
    // Called when sessions came, went or changed machine or folder, or machine
    // metadata changed: all sessions, machine id -> machine metadata (machines
    // whose metadata is known) and what moved (null: regroup all).
    using ProjectsHook = SessionsSlice::ProjectsHook;
    using ProjectsDelta = SessionsSlice::ProjectsDelta;
    void setProjectsHook(ProjectsHook hook) { sessions_.setProjectsHook(std::move(hook)); }
    // Called by `applyGitStatus` before the status is stored.
    using GitStatusHook = GitStatusSlice::Hook;
    void setGitStatusHook(GitStatusHook hook) { git_.setHook(std::move(hook)); }

    // Called after every action that changed something (possibly many times per turn).
    void setChangeListener(std::function<void()> listener) { changeListener_ = std::move(listener); }
    // Day headers ("Today", "Yesterday") depend on the date: the app calls this now and
    // then, and the lists are rebuilt only when the local day has turned since.
    void refreshDayHeaders() { sessions_.refreshDayHeaders(); }
    StoreChanges takeChanges();

private:
    void changed();

    Options options_;
    std::function<void()> changeListener_;
    SessionsSlice sessions_;
    GitStatusSlice git_;
    SocialSlice social_;
    StatusSlice status_;
};

}  // namespace quorvel::store
