// The core as one object: owns the bridge and the services behind it. Created
// on the event loop's thread and used only there.
#pragma once

#include "bridge/bridge.hpp"
#include "git/file_search.hpp"
#include "git/git_status_sync.hpp"
#include "git/project_manager.hpp"
#include "net/api_socket.hpp"
#include "settings/device_state.hpp"
#include "store/publication.hpp"
#include "store/store.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quorvel::app {

struct HostInfo {
    std::string kind;  // "desktop" or "browser"
    // Opens an http(s) or mailto URL in the system browser; the core has checked it.
    std::function<void(const std::string& url)> openExternal;
};

class CoreApp {
public:
    // `state` chooses where device data and credentials live (tests use a
    // temporary directory and a fake credential store).
    CoreApp(boost::asio::any_io_executor executor, HostInfo host, settings::DeviceState::Options state = {});
    ~CoreApp();
    bridge::Bridge& bridge() { return bridge_; }
    settings::DeviceState& state() { return state_; }
    net::ApiSocket& socket() { return *socket_; }
    // Projects are rebuilt from the store's sessions; git statuses are stored in the store.
    git::ProjectManager& projects() { return projects_; }
    git::GitStatusSync& gitStatus() { return *gitStatus_; }
    git::FileSearchCache& fileSearch() { return *fileSearch_; }
    // The resume payload of a stored session (the sync engine provides it); null: cannot be resumed.
    using ResumePayloadSource = std::function<std::optional<boost::json::object>(const std::string& sessionId)>;
    void setResumePayloadSource(ResumePayloadSource source) { resumePayload_ = std::move(source); }

    // The signed-in account's store; null while signed out. `resetStore` drops the
    // current one (if any) and creates an empty one, `dropStore` only drops it;
    // the pages are told either way and their message subscriptions end.
    store::Store* store() { return store_.get(); }
    store::Store& resetStore();
    void dropStore();
    // Called whenever a page subscribes to a session's messages.
    void onSessionSubscribed(std::function<void(const std::string& sessionId)> hook);
    store::Publication& storePublication() { return *storePublication_; }

private:
    void registerMethods();
    void registerStateMethods();
    void registerOpsMethods();
    // Follows a new store's sessions with the project set (null: the store went).
    void attachOpsToStore(store::Store* store);
    void registerStoreMethods();
    boost::json::object snapshotWithSocket() const;

    struct DevlogRelay;

    HostInfo host_;
    bridge::Bridge bridge_;
    settings::DeviceState state_;
    // The account's one realtime connection; the sync engine configures and opens it.
    std::unique_ptr<net::ApiSocket> socket_;
    net::ApiSocket::Unsubscribe socketStatusListener_;
    git::ProjectManager projects_;
    std::unique_ptr<git::GitStatusSync> gitStatus_;
    std::unique_ptr<git::FileSearchCache> fileSearch_;
    ResumePayloadSource resumePayload_;
    std::shared_ptr<DevlogRelay> devlogRelay_;
    std::uint64_t devlogListener_ = 0;
    // The publication goes before the store it follows (reverse order of declaration).
    std::unique_ptr<store::Store> store_;
    std::unique_ptr<store::Publication> storePublication_;
};

// True for the links the app may hand to the system browser: http, https, mailto.
bool isExternalLinkAllowed(std::string_view url);

}  // namespace quorvel::app
