// The core as one object: owns the bridge and the services behind it. Created
// on the event loop's thread and used only there.
#pragma once

#include "async/backoff.hpp"
#include "artifacts/service.hpp"
#include "bridge/bridge.hpp"
#include "device/device_state.hpp"
#include "git/file_search.hpp"
#include "git/git_status_sync.hpp"
#include "git/project_manager.hpp"
#include "net/api_socket.hpp"
#include "net/http_client.hpp"
#include "notify/planner.hpp"
#include "device/device_state.hpp"
#include "social/social_sync.hpp"
#include "store/publication.hpp"
#include "store/store.hpp"
#include "sync/engine.hpp"

#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace quorvel::newsession {
struct World;
struct Effects;
}  // namespace quorvel::newsession

namespace quorvel::voice {
class VoiceAssistant;
}  // namespace quorvel::voice

namespace quorvel::app {

struct VoiceHost;

struct HostInfo {
    std::string kind;  // "desktop" or "browser"
    // Opens an http(s) or mailto URL in the system browser; the core has checked it.
    std::function<void(const std::string& url)> openExternal;
};

class CoreApp {
public:
    // `state` chooses where device data and credentials live (tests use a
    // temporary directory and a fake credential store).
    CoreApp(boost::asio::any_io_executor executor, HostInfo host, device::DeviceState::Options state = {});
    ~CoreApp();
    bridge::Bridge& bridge() { return bridge_; }
    device::DeviceState& state() { return state_; }
    net::ApiSocket& socket() { return *socket_; }
    // The one HTTP client of every relay call.
    net::HttpClient& http() { return *http_; }

    // Set before the first page connects, from the command line: a relay server to
    // use from now on, and a file holding an account secret (base64url or backup
    // form) to sign in with when this device has no account yet. Applied once,
    // on the first hello; a failure is logged and leaves the welcome screen.
    struct LaunchOptions {
        std::string serverUrl;
        std::string secretFile;
    };
    void setLaunchOptions(LaunchOptions options) { launchOptions_ = std::move(options); }

    // Begins now what the first hello would otherwise begin (device storage, the
    // launch options, a stored account's sync and its cache), so a host can do it
    // while its page loads; the hello then waits only for what is left of it.
    void beginStartUp();

    // A link the operating system handed to the app (command line, desktop
    // entry, a second start). Terminal links reach the pages as
    // `auth.terminalLink`, held until a page has said hello; anything else is dropped.
    void openLink(std::string url);

    // Projects are rebuilt from the store's sessions; git statuses are stored in the store.
    git::ProjectManager& projects() { return projects_; }
    git::GitStatusSync& gitStatus() { return *gitStatus_; }
    git::FileSearchCache& fileSearch() { return *fileSearch_; }
    // The resume payload of a stored session (the sync engine provides it); null: cannot be resumed.
    using ResumePayloadSource = std::function<std::optional<boost::json::object>(const std::string& sessionId)>;
    void setResumePayloadSource(ResumePayloadSource source) { resumePayload_ = std::move(source); }
    // A desktop notification as the host shows it; `actions` are (id, label).
    struct HostNotification {
        std::string tag;
        std::string title;
        std::string body;
        std::vector<std::pair<std::string, std::string>> actions;
        std::string openLabel;  // the activation's label in the page's language
    };
    // The host's way to show a notification (none in browser mode: the page shows its own).
    void setNotificationHost(std::function<void(HostNotification)> show) { notificationHost_ = std::move(show); }
    // The host's app badge: the permission requests waiting in running sessions, told when the number changes.
    void setBadgeHost(std::function<void(std::size_t waiting)> show) { badgeHost_ = std::move(show); }
    // The OS reports an action ("approve", "deny", or "default" for activation); any thread.
    void notificationAction(std::string tag, std::string action);
    // The retry runner of usage queries (tests make it quick).
    void setUsageRetry(async::BackoffOptions options) { usageRetry_ = std::move(options); }

    // The signed-in account's store; null while signed out. `resetStore` drops the
    // current one (if any) and creates an empty one, `dropStore` only drops it;
    // the pages are told either way and their message subscriptions end.
    store::Store* store() { return store_.get(); }
    store::Store& resetStore();
    void dropStore();
    // Called whenever a page subscribes to a session's messages.
    void onSessionSubscribed(std::function<void(const std::string& sessionId)> hook);
    store::Publication& storePublication() { return *storePublication_; }

    // Starts the signed-in account's sync on a fresh store. `create` (a new
    // sign-in) returns once settings and profile were fetched; otherwise once
    // the channel is opened and the queues run. Throws what the start throws
    // (an invalid secret or token); the engine then stays stopped.
    boost::asio::awaitable<void> startSync(auth::AuthCredentials credentials, bool create);
    // Ends the account's sync: engine, queues, timers, socket, encryption and store.
    void stopSync();
    sync::SyncEngine* syncEngine() { return engine_.get(); }
    voice::VoiceAssistant& voiceAssistant();
    // The relay server's base URL, read once when an account's sync starts
    // (default: the configured server; tests point it elsewhere).
    void setServerUrlSource(std::function<std::string()> source) { serverUrl_ = std::move(source); }

private:
    void registerMethods();
    void registerStateMethods();
    void registerAuthMethods();
    // Stores the credentials, marks this device signed in and starts sync.
    boost::asio::awaitable<void> login(auth::AuthCredentials credentials);
    // The restore of a typed (or filed) secret: user errors as the restore screen shows them.
    boost::asio::awaitable<void> restoreAccount(std::string text);
    boost::asio::awaitable<void> applyLaunchOptions();
    // The work of a hello before its answer; one run at a time.
    boost::asio::awaitable<void> startUp();
    void onHello(bridge::ClientId client);
    void registerOpsMethods();
    // Follows a new store's sessions with the project set (null: the store went).
    void attachOpsToStore(store::Store* store);
    void registerStoreMethods();
    boost::json::value agentCatalogue(const std::optional<std::string>& agentName,
                                      const std::optional<std::string>& sessionId) const;
    void registerSyncMethods();
    void registerArtifactMethods();
    void registerSettingsMethods();
    void registerUsageMethods();
    void registerNotifyMethods();
    std::vector<notify::SessionFacts> notificationFacts() const;
    void planNotifications();
    void registerSocialMethods();
    social::Send socialSend();
    // The voice assistant (core_app_voice.cpp).
    void registerVoiceMethods();
    void createVoice();
    void hookVoice(sync::SyncHooks& hooks);
    boost::asio::awaitable<void> loadVoiceSettings();
    boost::asio::awaitable<void> restoreSync();
    // The cache of the account whose sync starts; null when the secret is unusable.
    std::shared_ptr<cache::AccountCache> openCache(const auth::AuthCredentials& credentials, bool create);
    // Sign-out or a failed start: the account's cache goes from the disk.
    void discardCache();
    // The new-session screen (core_app_newsession.cpp).
    struct NewSessionFlow;
    void registerNewSessionMethods();
    newsession::World newSessionWorld() const;
    boost::json::value publishNewSession();
    void applyNewSessionEffects(const newsession::Effects& fx);
    void writeNewSessionDraft();
    boost::asio::awaitable<void> refreshMachineFacts();
    boost::asio::awaitable<boost::json::object> startNewSession();
    boost::json::object snapshotWithSocket() const;
    // Search across the conversations this run has loaded (core_app_search.cpp).
    struct SearchFeed;
    void registerSearchMethods();
    void clearSearch();

    struct DevlogRelay;
    struct LinkWaits;
    struct UsageQueries;
    struct Notifications;

    HostInfo host_;
    bridge::Bridge bridge_;
    device::DeviceState state_;
    // The account's one realtime connection; the sync engine configures and opens it.
    std::unique_ptr<net::ApiSocket> socket_;
    net::ApiSocket::Unsubscribe socketStatusListener_;
    git::ProjectManager projects_;
    std::unique_ptr<git::GitStatusSync> gitStatus_;
    std::unique_ptr<git::FileSearchCache> fileSearch_;
    ResumePayloadSource resumePayload_;
    std::shared_ptr<DevlogRelay> devlogRelay_;
    std::uint64_t devlogListener_ = 0;
    std::unique_ptr<net::HttpClient> http_;
    std::optional<LaunchOptions> launchOptions_;
    std::shared_ptr<LinkWaits> linkWaits_;
    std::shared_ptr<UsageQueries> usageQueries_;  // running usage queries, by page and request id
    async::BackoffOptions usageRetry_;
    std::shared_ptr<Notifications> notifications_;
    std::function<void(HostNotification)> notificationHost_;
    std::function<void(std::size_t)> badgeHost_;
    std::set<bridge::ClientId> greetedClients_;  // pages that said hello
    std::optional<std::string> pendingTerminalLink_;
    // The publication goes before the store it follows (reverse order of declaration).
    std::unique_ptr<store::Store> store_;
    std::unique_ptr<store::Publication> storePublication_;
    // Checks each minute whether the day headers of the session list must move on.
    std::unique_ptr<boost::asio::steady_timer> dayTimer_;
    void armDayTimer();
    // Last, so it goes first: its unwinding coroutines check `stopped` before touching the rest.
    std::function<std::string()> serverUrl_;
    std::shared_ptr<artifacts::ArtifactService> artifacts_;  // beside the engine, for the same account
    std::shared_ptr<sync::SyncEngine> engine_;
    // The signed-in account's cache on this device; shared with its engine.
    std::shared_ptr<cache::AccountCache> cache_;
    // Friends, users and feed of the signed-in account; goes with its engine.
    std::shared_ptr<social::SocialSync> social_;
    std::unique_ptr<NewSessionFlow> newSession_;
    std::shared_ptr<SearchFeed> search_;
    bool restoreTried_ = false;
    std::shared_ptr<boost::asio::steady_timer> startUpGate_;  // set while a start-up runs
    // After the engine, so it goes before it: its hooks reach into the store and the engine.
    std::unique_ptr<VoiceHost> voice_;
};

// True for the links the app may hand to the system browser: http, https, mailto.
bool isExternalLinkAllowed(std::string_view url);

}  // namespace quorvel::app
