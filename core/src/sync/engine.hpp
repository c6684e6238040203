// The sync engine: keeps one account's local store in step with the relay
// server. It builds the account's encryption, subscribes to the realtime
// channel, fetches sessions, machines, settings and profile through coalescing
// queues that retry until they succeed, fetches each session's messages by
// sequence number, sends the user's messages through per-session outboxes and
// applies every pushed update and ephemeral event.
//
// One engine per signed-in account. `stop()` ends it for good: queues, timers
// and socket handlers go, and every coroutine still unwinding checks `stopped`
// after each wait, so nothing of a signed-out account is written afterwards.
#pragma once

#include "async/async_lock.hpp"
#include "async/backoff.hpp"
#include "async/invalidate_sync.hpp"
#include "cache/account_cache.hpp"
#include "auth/token_storage.hpp"
#include "crypto/encryption.hpp"
#include "formats/updates.hpp"
#include "messages/normalized.hpp"
#include "net/api_socket.hpp"
#include "device/device_state.hpp"
#include "store/store.hpp"
#include "sync/activity_accumulator.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::sync {

namespace json = boost::json;

// Where later areas plug in; every hook may be empty.
struct SyncHooks {
    // Git status of a session should be fetched again / forgotten with its session.
    std::function<void(const std::string& sessionId)> invalidateGitStatus;
    std::function<void(const std::string& sessionId)> sessionDeleted;
    // Commands of the artifacts, friends and feed queues.
    std::function<boost::asio::awaitable<void>()> fetchArtifacts;
    std::function<boost::asio::awaitable<void>()> fetchFriends;
    std::function<boost::asio::awaitable<void>()> fetchFeed;
    // The artifact updates ("new-artifact", "update-artifact", "delete-artifact").
    std::function<void(const formats::UpdateContainer& update)> artifactUpdate;
    // The voice assistant's context.
    std::function<void(const std::string& sessionId, const std::vector<store::MessagePtr>& changed)> onMessages;
    std::function<void(const std::string& sessionId)> onReady;
    std::function<void(const std::string& sessionId, const json::value& metadata)> onSessionOnline;
    std::function<void(const std::string& sessionId, const json::value& metadata)> onSessionOffline;
    std::function<void(const std::string& sessionId, const json::value& metadata)> onSessionFocus;
    std::function<void(const std::string& sessionId, const std::string& requestId, const std::string& tool,
                       const json::value& arguments)>
        onPermissionRequested;
    std::function<void(bool optOut)> setAnalyticsOptOut;
};

struct SyncOptions {
    std::string endpoint;  // the server base URL, read once when the account's sync starts
    async::BackoffOptions backoff;  // retry timing of every queue
    std::chrono::milliseconds activityDelay{2000};
    std::function<std::unique_ptr<async::OneShotTimer>()> makeTimer;  // empty: an asio timer
    std::function<double()> now;                                // ms since the epoch; empty: the system clock
    std::function<std::string()> newLocalId;                    // empty: a random UUID
    std::size_t messagePageSize = 100;
    // Session lists longer than this (bytes of the answer) are parsed, opened and
    // applied a step per turn of the loop rather than at once.
    std::size_t sessionListStepBytes = 256 * 1024;
    // Copy the channel status into the store (off when the owner already does).
    bool copySocketStatus = true;
    // The account's cache on this device: a start with stored credentials shows
    // what it holds at once, and what the relay hands out is written to it.
    std::shared_ptr<cache::AccountCache> cache;
};

enum class AppState { active, background };

// What every wait of a stopped engine ends with.
class SyncStopped : public std::runtime_error {
public:
    SyncStopped() : std::runtime_error("Sync stopped") {}
};

// What a machine needs to resume an ended session there.
struct ResumeSessionPayload {
    std::string flavor;
    std::string providerSessionId;
    std::optional<std::string> providerConversationId;
    json::object session;  // id, seq, metadata, metadataVersion, agentState, agentStateVersion, encryptionKey, encryptionVariant
    json::object toJson() const;
};

class SyncEngine : public std::enable_shared_from_this<SyncEngine> {
public:
    static std::shared_ptr<SyncEngine> create(boost::asio::any_io_executor executor, store::Store& store,
                                              device::DeviceState& state, net::ApiSocket& socket,
                                              SyncOptions options, SyncHooks hooks = {});
    ~SyncEngine();
    SyncEngine(const SyncEngine&) = delete;
    SyncEngine& operator=(const SyncEngine&) = delete;

    // Start after a new sign-in: returns once settings and then profile were fetched.
    boost::asio::awaitable<void> syncCreate(auth::AuthCredentials credentials);
    // Start with stored credentials: returns once the channel is opened and the queues run.
    boost::asio::awaitable<void> syncRestore(auth::AuthCredentials credentials);
    // Ends the engine for good (sign-out).
    void stop();
    bool stopped() const { return stopped_; }
    bool started() const { return started_; }

    // --- operations of the screens ---
    void sendMessage(const std::string& sessionId, const std::string& text,
                     const std::optional<std::string>& displayText = std::nullopt);
    void onSessionVisible(const std::string& sessionId);
    // Puts a session's cached messages into the store when nothing of it was
    // loaded yet this run (a page is about to read it).
    void openCachedMessages(const std::string& sessionId);
    // Changes settings locally and uploads them. Throws std::invalid_argument for an invalid delta.
    const settings::Settings& applySettings(const json::value& delta);
    boost::asio::awaitable<void> refreshSessions();
    boost::asio::awaitable<void> refreshMachines();
    boost::asio::awaitable<void> refreshProfile();
    boost::asio::awaitable<void> refreshArtifacts();
    void invalidateArtifacts();
    std::optional<ResumeSessionPayload> getSessionResumePayload(const std::string& sessionId) const;
    const auth::AuthCredentials& getCredentials() const { return credentials_; }
    std::shared_ptr<crypto::Encryption> encryption() const { return encryption_; }
    const std::string& anonID() const { return anonID_; }
    const std::string& serverID() const { return serverID_; }
    void setAppState(AppState state);
    AppState appState() const { return appState_; }

    // --- for tests and diagnostics ---
    std::optional<std::int64_t> sessionLastSeq(const std::string& sessionId) const;
    std::size_t outboxSize(const std::string& sessionId) const;
    boost::asio::awaitable<void> awaitSessionIdle(std::string sessionId);
    ActivityUpdateAccumulator& activity() { return *activity_; }
    void handleUpdate(const json::value& data);
    void handleEphemeralUpdate(const json::value& data);

    // Permission mode and model the next message of a session travels with.
    struct ModeMeta {
        std::string permissionMode;
        std::optional<std::string> model;
    };
    static ModeMeta resolveMessageModeMeta(const store::Session& session);

private:
    struct SessionSync;

    SyncEngine(boost::asio::any_io_executor executor, store::Store& store, device::DeviceState& state,
               net::ApiSocket& socket, SyncOptions options, SyncHooks hooks);

    boost::asio::awaitable<void> start(auth::AuthCredentials credentials, bool create);
    // The cached session and machine lists into the store, before any fetch.
    void loadCachedLists();
    void initialize();
    void alive() const;  // throws when stopped
    double now() const;
    async::BackoffOptions queueBackoff(std::string name, const std::shared_ptr<void>& failures) const;
    std::unique_ptr<async::InvalidateSync> makeQueue(std::string name, boost::asio::awaitable<void> (SyncEngine::*command)());
    std::shared_ptr<SessionSync> sessionSync(const std::string& sessionId);
    std::unique_ptr<async::InvalidateSync> makeSessionQueue(
        const std::shared_ptr<SessionSync>& session, std::string name,
        boost::asio::awaitable<void> (SyncEngine::*command)(std::shared_ptr<SessionSync>));

    boost::asio::awaitable<net::HttpResponse> request(std::string path, std::string method = "GET",
                                                      std::string body = {});
    boost::asio::awaitable<void> fetchSessions();
    boost::asio::awaitable<void> fetchMachines();
    boost::asio::awaitable<void> syncSettings();
    boost::asio::awaitable<void> fetchProfile();
    boost::asio::awaitable<void> fetchArtifacts();
    boost::asio::awaitable<void> fetchFriends();
    boost::asio::awaitable<void> fetchFeed();
    boost::asio::awaitable<void> fetchMessages(std::shared_ptr<SessionSync> s);
    boost::asio::awaitable<void> flushOutbox(std::shared_ptr<SessionSync> s);
    // Settles the outbox entries that may be on the relay; false when nothing is left to post.
    boost::asio::awaitable<bool> confirmOutbox(std::shared_ptr<SessionSync> s);
    void keepOutgoing(const persistence::DevicePersistence::OutboxEntry& entry);
    void settleOutgoing(SessionSync& s, const std::vector<std::string>& localIds);
    void dropOutbox(SessionSync& s, std::string_view why);
    void restoreOutbox();
    boost::asio::awaitable<void> drain(std::shared_ptr<SessionSync> s);
    boost::asio::awaitable<void> awaitReady();

    void enqueueMessages(const std::shared_ptr<SessionSync>& s, std::vector<messages::NormalizedMessage> batch);
    void applyMessages(const std::string& sessionId, std::vector<messages::NormalizedMessage> batch);
    void forgetSession(const std::string& sid);
    void applySessions(std::vector<store::Session> list, std::optional<std::uint64_t> fullListAsOf = std::nullopt);
    // A long full list: parsed, opened and applied a step per turn of the loop.
    boost::asio::awaitable<void> applySessionListInSteps(std::shared_ptr<const json::array> list, std::uint64_t askedAt);
    // The active sessions, of all or among these.
    std::set<std::string> activeSessions(const std::vector<std::string>* among) const;
    // After sessions were applied: sync records of removed sessions go, the
    // online/offline hooks run, and sessions waited for start.
    void afterSessionsApplied(const std::set<std::string>& before, const std::vector<std::string>& known,
                              const std::vector<std::string>* listed);
    // Moves what activity moves on stored sessions, with the online/offline hooks.
    void touchSessions(const std::vector<std::pair<std::string, store::SessionTouch>>& touches);
    void advanceLastSeq(SessionSync& s, std::vector<std::int64_t> seqs);
    void invalidateMessages(const std::string& sessionId);
    void reportUnreadable(const std::string& sessionId, std::string_view why);
    void invalidateGitStatus(const std::string& sessionId);
    void onReconnected();
    void flushActivityUpdates(const ActivityUpdateAccumulator::Pending& updates);

    void handleNewMessage(const formats::UpdateContainer& c);
    void handleDeleteSession(const std::string& sid);
    void handleUpdateSession(const formats::UpdateContainer& c);
    void handleUpdateAccount(const formats::UpdateContainer& c);
    void handleUpdateMachine(const formats::UpdateContainer& c);
    void acceptServerSettings(const json::value& settings, std::int64_t version);

    boost::asio::any_io_executor executor_;
    store::Store& store_;
    device::DeviceState& state_;
    net::ApiSocket& socket_;
    SyncOptions options_;
    SyncHooks hooks_;

    bool started_ = false;
    bool stopped_ = false;
    auth::AuthCredentials credentials_;
    std::shared_ptr<crypto::Encryption> encryption_;
    std::string anonID_;
    std::string serverID_;
    AppState appState_ = AppState::active;

    std::unique_ptr<async::InvalidateSync> sessionsSync_, machinesSync_, settingsSync_, profileSync_, artifactsSync_,
        friendsSync_, feedSync_;
    std::map<std::string, std::shared_ptr<SessionSync>, std::less<>> sessions_;
    std::unique_ptr<ActivityUpdateAccumulator> activity_;
    std::vector<net::ApiSocket::Unsubscribe> socketSubscriptions_;
    bool readyApplied_ = false;
    std::int64_t nextOutboxOrder_ = 0;
    double lastEchoAt_ = 0;  // ms; the newest echo's time, so the next is later
    // Sessions a page shows before the store knows them; their messages are fetched when they appear.
    static constexpr std::size_t kMaxWanted = 256;
    std::set<std::string, std::less<>> wanted_;
    std::set<std::string, std::less<>> unreadable_;  // already reported in the developer log
    std::set<std::string, std::less<>> cacheOpened_;  // sessions whose cached messages were looked at
};

}  // namespace quorvel::sync
