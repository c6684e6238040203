#include "store/publication.hpp"

#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include <algorithm>

namespace quorvel::store {

namespace {

template <class Map>
json::object byId(const Map& map) {
    json::object out;
    out.reserve(map.size());
    for (const auto& [id, record] : map) out.emplace(id, toJson(record));
    return out;
}

template <class Map>
json::object copyOf(const Map& map) {
    json::object out;
    out.reserve(map.size());
    for (const auto& [id, value] : map) out.emplace(id, value);
    return out;
}

json::value optionalTime(const std::optional<double>& t) { return t ? json::value(*t) : json::value(nullptr); }
json::value optionalString(const std::optional<std::string>& s) { return s ? json::value(*s) : json::value(nullptr); }

json::object listsJson(const Store& store) {
    return json::object{
        {"sessionsData", store.sessionsData() ? json::value(toJson(*store.sessionsData())) : json::value(nullptr)},
        {"sessionListViewData",
         store.sessionListViewData() ? json::value(toJson(*store.sessionListViewData())) : json::value(nullptr)}};
}

json::object feedJson(const FeedState& feed) {
    json::array items;
    items.reserve(feed.items.size());
    for (const auto& item : feed.items) items.emplace_back(toJson(item));
    return json::object{{"items", std::move(items)},
                        {"head", optionalString(feed.head)},
                        {"tail", optionalString(feed.tail)},
                        {"hasMore", feed.hasMore},
                        {"loaded", feed.loaded}};
}

json::object socketJson(const SocketState& socket) {
    return json::object{{"status", net::toString(socket.status)},
                        {"lastConnectedAt", optionalTime(socket.lastConnectedAt)},
                        {"lastDisconnectedAt", optionalTime(socket.lastDisconnectedAt)}};
}

json::object realtimeJson(const Store& store) {
    return json::object{{"status", toString(store.realtimeStatus())}, {"mode", toString(store.realtimeMode())}};
}

json::object friendsJson(const Store& store) {
    return json::object{{"friends", copyOf(store.friends())}, {"friendsLoaded", store.friendsLoaded()}};
}

json::array idList(const std::set<std::string>& ids) {
    json::array out;
    for (const auto& id : ids) out.emplace_back(id);
    return out;
}

}  // namespace

json::object snapshotJson(const Store& store) {
    json::object out{{"sessions", byId(store.sessions())},
                     {"machines", byId(store.machines())},
                     {"isDataReady", store.isDataReady()},
                     {"gitStatus", copyOf(store.sessionGitStatus())},
                     {"artifacts", copyOf(store.artifacts())},
                     {"users", copyOf(store.users())},
                     {"feed", feedJson(store.feed())},
                     {"socket", socketJson(store.socket())},
                     {"realtime", realtimeJson(store)}};
    for (auto& [key, value] : listsJson(store)) out[key] = std::move(value);
    for (auto& [key, value] : friendsJson(store)) out[key] = std::move(value);
    return out;
}

json::object emptySnapshotJson() {
    json::object out{{"sessions", json::object{}},
                     {"machines", json::object{}},
                     {"sessionsData", nullptr},
                     {"sessionListViewData", nullptr},
                     {"isDataReady", false},
                     {"gitStatus", json::object{}},
                     {"artifacts", json::object{}},
                     {"friends", json::object{}},
                     {"friendsLoaded", false},
                     {"users", json::object{}},
                     {"feed", feedJson(FeedState{})},
                     {"socket", socketJson(SocketState{})},
                     {"realtime", json::object{{"status", "disconnected"}, {"mode", "idle"}}}};
    return out;
}

namespace {

// Each slice's part of a patch, from that slice's own change record.
void sessionsPatch(const Store& store, const SessionChanges& changes, json::object& out) {
    if (!changes.sessions.empty() || !changes.removedSessions.empty() || !changes.sessionActivity.empty()) {
        json::array upserts;
        for (const auto& id : changes.sessions)
            if (const Session* s = store.session(id)) upserts.emplace_back(toJson(*s));
        json::object part{{"upserts", std::move(upserts)}, {"removed", idList(changes.removedSessions)}};
        // A busy session's seq and times move with every message: those fields
        // alone, not the record with its agent state.
        json::array activity;
        for (const auto& id : changes.sessionActivity)
            if (!changes.sessions.contains(id))
                if (const Session* s = store.session(id)) activity.emplace_back(activityJson(*s));
        if (!activity.empty()) part["activity"] = std::move(activity);
        out["sessions"] = std::move(part);
    }
    if (!changes.machines.empty() || !changes.removedMachines.empty()) {
        json::array upserts;
        for (const auto& id : changes.machines)
            if (const Machine* m = store.machine(id)) upserts.emplace_back(toJson(*m));
        out["machines"] = json::object{{"upserts", std::move(upserts)}, {"removed", idList(changes.removedMachines)}};
    }
    if (changes.lists) out["lists"] = listsJson(store);
    if (changes.ready) out["isDataReady"] = store.isDataReady();
}

void gitStatusPatch(const GitStatusSlice& slice, const GitStatusChanges& changes, json::object& out) {
    if (changes.gitStatus.empty()) return;
    json::object upserts;
    std::set<std::string> removed;
    for (const auto& id : changes.gitStatus) {
        if (const json::value* status = slice.find(id))
            upserts[id] = *status;
        else
            removed.insert(id);
    }
    out["gitStatus"] = json::object{{"upserts", std::move(upserts)}, {"removed", idList(removed)}};
}

void socialPatch(const SocialSlice& slice, const SocialChanges& changes, json::object& out) {
    if (changes.artifacts) out["artifacts"] = copyOf(slice.artifacts());
    if (changes.friends) out["friends"] = json::object{{"friends", copyOf(slice.friends())}, {"friendsLoaded", slice.friendsLoaded()}};
    if (changes.users) out["users"] = copyOf(slice.users());
    if (changes.feed) out["feed"] = feedJson(slice.feed());
}

void statusPatch(const StatusSlice& slice, const StatusChanges& changes, json::object& out) {
    if (changes.socket) out["socket"] = socketJson(slice.socket());
    if (changes.realtime)
        out["realtime"] = json::object{{"status", toString(slice.realtimeStatus())}, {"mode", toString(slice.realtimeMode())}};
}

}  // namespace

json::object changesJson(const Store& store, const StoreChanges& changes) {
    json::object out;
    sessionsPatch(store, changes, out);
    gitStatusPatch(store.gitStatusSlice(), changes, out);
    socialPatch(store.social(), changes, out);
    statusPatch(store.status(), changes, out);
    return out;
}

// The folder the session works in, for paths in tool titles.
static std::optional<std::string> workingDirOf(const Store& store, std::string_view sessionId) {
    const Session* session = store.session(sessionId);
    const json::value* path = session ? session->metadataField("path") : nullptr;
    if (path && path->is_string()) return std::string(path->get_string());
    return std::nullopt;
}

json::object messagesJson(const Store& store, std::string_view sessionId) {
    json::array list;
    bool isLoaded = false;
    if (const SessionMessages* entry = store.sessionMessages(sessionId)) {
        list.reserve(entry->messages().size());
        const auto workingDir = workingDirOf(store, sessionId);
        for (const auto& m : entry->messages()) list.emplace_back(messages::toJson(*m, workingDir));
        isLoaded = entry->isLoaded;
    }
    return json::object{{"sessionId", sessionId}, {"messages", std::move(list)}, {"isLoaded", isLoaded}};
}

json::object messagesPageJson(const Store& store, std::string_view sessionId, std::optional<std::string_view> before,
                              std::size_t limit) {
    json::array list;
    bool isLoaded = false;
    bool hasOlder = false;
    if (const SessionMessages* entry = store.sessionMessages(sessionId)) {
        isLoaded = entry->isLoaded;
        const auto& all = entry->messages();
        std::size_t from = 0;
        if (before) {
            const std::size_t at = entry->indexOf(*before);
            from = at == all.size() ? all.size() : at + 1;
        }
        const std::size_t to = std::min(all.size(), from + limit);
        list.reserve(to - from);
        const auto workingDir = workingDirOf(store, sessionId);
        for (std::size_t i = from; i < to; ++i) list.emplace_back(messages::toJson(*all[i], workingDir));
        hasOlder = to < all.size();
    }
    return json::object{
        {"sessionId", sessionId}, {"messages", std::move(list)}, {"isLoaded", isLoaded}, {"hasOlder", hasOlder}};
}

// --- Publication ---

Publication::Publication(boost::asio::any_io_executor executor, Send send)
    : executor_(std::move(executor)), send_(std::move(send)) {}

Publication::~Publication() {
    *alive_ = false;
    if (store_) store_->setChangeListener(nullptr);
}

void Publication::attach(Store* store) {
    if (store_) store_->setChangeListener(nullptr);
    store_ = store;
    subscribers_.clear();
    sentTrees_.clear();
    if (store_) {
        store_->takeChanges();  // the snapshot below carries them
        store_->setChangeListener([this] { schedule(); });
    }
    send_(std::nullopt, "store.reset", json::object{{"store", snapshot()}});
}

json::object Publication::snapshot() const { return store_ ? snapshotJson(*store_) : emptySnapshotJson(); }

json::object Publication::subscribe(ClientId client, const std::string& sessionId) {
    subscribers_[sessionId].insert(client);
    json::object out = store_ ? messagesPageJson(*store_, sessionId, std::nullopt)
                              : json::object{{"sessionId", sessionId},
                                             {"messages", json::array{}},
                                             {"isLoaded", false},
                                             {"hasOlder", false}};
    if (subscribeHook_) subscribeHook_(sessionId);
    return out;
}

json::object Publication::olderMessages(const std::string& sessionId, std::string_view before, std::size_t limit) const {
    if (!store_)
        return json::object{{"sessionId", sessionId}, {"messages", json::array{}}, {"isLoaded", false}, {"hasOlder", false}};
    return messagesPageJson(*store_, sessionId, before, limit);
}

void Publication::unsubscribe(ClientId client, std::string_view sessionId) {
    auto it = subscribers_.find(sessionId);
    if (it == subscribers_.end()) return;
    it->second.erase(client);
    if (it->second.empty()) {
        sentTrees_.erase(it->first);
        subscribers_.erase(it);
    }
}

void Publication::dropClient(ClientId client) {
    for (auto it = subscribers_.begin(); it != subscribers_.end();) {
        it->second.erase(client);
        if (it->second.empty()) sentTrees_.erase(it->first);
        it = it->second.empty() ? subscribers_.erase(it) : std::next(it);
    }
}

bool Publication::isSubscribed(ClientId client, std::string_view sessionId) const {
    auto it = subscribers_.find(sessionId);
    return it != subscribers_.end() && it->second.contains(client);
}

void Publication::schedule() {
    if (scheduled_) return;
    scheduled_ = true;
    boost::asio::post(executor_, [this, alive = alive_] {
        if (!*alive) return;
        scheduled_ = false;
        flush();
    });
}

void Publication::flush() {
    if (!store_) return;
    StoreChanges changes = store_->takeChanges();
    if (changes.empty()) return;
    json::object patch = changesJson(*store_, changes);
    if (!patch.empty()) send_(std::nullopt, "store.changed", std::move(patch));
    for (const auto& [sessionId, ids] : changes.messages) {
        auto subscribed = subscribers_.find(sessionId);
        if (subscribed == subscribers_.end()) continue;
        const SessionMessages* entry = store_->sessionMessages(sessionId);
        if (!entry) continue;
        json::array upserts;
        upserts.reserve(ids.size());
        const auto workingDir = workingDirOf(*store_, sessionId);
        auto& sent = sentTrees_[sessionId];
        for (const auto& id : ids) {
            const MessagePtr* m = entry->find(id);
            if (!m) continue;
            const messages::Message& now = **m;
            // A sub-agent's tool call goes as its change from the form last sent:
            // a step of a long run sends the step, not the tree.
            auto was = sent.find(id);
            std::optional<json::object> change;
            if (was != sent.end()) change = messages::toJsonChange(*was->second, now, workingDir);
            upserts.emplace_back(change ? json::value(std::move(*change)) : messages::toJson(now, workingDir));
            if (now.kind == messages::Message::Kind::ToolCall && !now.children.empty())
                sent.insert_or_assign(id, *m);
            else if (was != sent.end())
                sent.erase(was);
        }
        if (sent.empty()) sentTrees_.erase(sessionId);
        json::object event{{"sessionId", sessionId}, {"upserts", std::move(upserts)}, {"isLoaded", entry->isLoaded}};
        auto clients = subscribed->second;  // a send may not change the set, but stay safe
        for (auto client : clients) send_(client, "messages.changed", event);
    }
    if (changesHook_) changesHook_(*store_, changes);
}

}  // namespace quorvel::store
