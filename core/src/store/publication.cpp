/*
 * Turns the store into the JSON that clients receive: full snapshots, patches built from each
 * slice's change record, pages of a session's messages, and the session lists sent as versioned
 * parts. A Publication watches one attached store, and each change calls schedule(), which posts a
 * single flush for a burst of changes. flush() broadcasts one store.changed patch with at most one
 * lists part, then sends messages.changed to the subscribers of each session whose messages
 * changed. sentVersion_ is the lists version clients hold; rebuilt lists go as diffed splices over
 * several parts, while in-place moves go in one part that stops at any version a snapshot recorded
 * in cuts_.
 */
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

template <class List>
json::value listJson(const std::shared_ptr<const List>& list) {
    // A list that is not built yet goes as null, not as an empty list.
    return list ? json::value(toJson(*list)) : json::value(nullptr);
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

namespace {

json::object snapshotWithLists(const Store& store, const std::shared_ptr<const SessionsData>& flat,
                               const std::shared_ptr<const SessionListViewData>& grouped, std::uint64_t version) {
    json::object out{{"sessions", byId(store.sessions())},
                     {"machines", byId(store.machines())},
                     {"isDataReady", store.isDataReady()},
                     {"gitStatus", copyOf(store.sessionGitStatus())},
                     {"artifacts", copyOf(store.artifacts())},
                     {"users", copyOf(store.users())},
                     {"feed", feedJson(store.feed())},
                     {"socket", socketJson(store.socket())},
                     {"realtime", realtimeJson(store)}};
    // The lists and their version come from the caller, so a snapshot can carry the lists being
    // sent instead of the store's current ones.
    out["sessionsData"] = listJson(flat);
    out["sessionListViewData"] = listJson(grouped);
    out["listsVersion"] = version;
    // The friends part is merged into the top level as friends and friendsLoaded, not nested as it
    // is in a patch.
    for (auto& [key, value] : friendsJson(store)) out[key] = std::move(value);
    return out;
}

}  // namespace

json::object snapshotJson(const Store& store) {
    return snapshotWithLists(store, store.sessionsData(), store.sessionListViewData(), store.listsVersion());
}

json::object emptySnapshotJson() {
    // Same keys as a real snapshot, so clients read one shape with or without a store.
    json::object out{{"sessions", json::object{}},
                     {"machines", json::object{}},
                     {"sessionsData", nullptr},
                     {"sessionListViewData", nullptr},
                     {"listsVersion", 0},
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
        // A changed id whose session no longer exists is skipped.
        for (const auto& id : changes.sessions)
            if (const Session* s = store.session(id)) upserts.emplace_back(toJson(*s));
        json::object part{{"upserts", std::move(upserts)}, {"removed", idList(changes.removedSessions)}};
        // A busy session's seq and times move with every message: those fields
        // alone, not the record with its agent state.
        json::array activity;
        // Sessions already in upserts carry these fields, so they are not repeated here.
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
    // Sent only when the ready flag changed.
    if (changes.ready) out["isDataReady"] = store.isDataReady();
}

void gitStatusPatch(const GitStatusSlice& slice, const GitStatusChanges& changes, json::object& out) {
    if (changes.gitStatus.empty()) return;
    json::object upserts;
    std::set<std::string> removed;
    // An id still in the slice goes with its status and one that is gone goes as removed, so a
    // status set and then cleared before the flush is sent as removed.
    for (const auto& id : changes.gitStatus) {
        if (const json::value* status = slice.find(id))
            upserts[id] = *status;
        else
            removed.insert(id);
    }
    out["gitStatus"] = json::object{{"upserts", std::move(upserts)}, {"removed", idList(removed)}};
}

void socialPatch(const SocialSlice& slice, const SocialChanges& changes, json::object& out) {
    // Each changed social part is sent whole, not as a change.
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

// What a list row weighs in a part: the ids it names.
std::size_t listRowWeight(const FlatListEntry&) { return 1; }
// A group of three sessions weighs 4 against the budget of a part.
std::size_t listRowWeight(const ListViewItem& item) { return 1 + item.sessionIds.size(); }

// Empty lists used wherever a list pointer is null, so diffing and slicing treat a missing list as
// empty.
const SessionsData kNoFlat;
const SessionListViewData kNoGrouped;

// The splices that turn `a` into `b`, in the order they apply.
template <class T>
std::vector<ListSplice> diffLists(const std::vector<T>& a, const std::vector<T>& b) {
    // Finds the common prefix p and suffix s; the suffix count stops at the prefix, so the two
    // never overlap. Only the n rows of a and the m rows of b between them are compared further.
    std::size_t p = 0;
    while (p < a.size() && p < b.size() && a[p] == b[p]) ++p;
    std::size_t s = 0;
    while (s < a.size() - p && s < b.size() - p && a[a.size() - 1 - s] == b[b.size() - 1 - s]) ++s;
    const auto n = static_cast<std::ptrdiff_t>(a.size() - p - s);
    const auto m = static_cast<std::ptrdiff_t>(b.size() - p - s);
    if (n == 0 && m == 0) return {};
    // One splice that replaces the whole middle: at p, the n rows of a go out and the m rows of b
    // from p come in. A pure insert or a pure removal needs nothing better.
    const std::vector<ListSplice> whole{{p, static_cast<std::size_t>(n), p, static_cast<std::size_t>(m)}};
    if (n == 0 || m == 0) return whole;
    // The shortest edit of what lies between, when it takes only a few rows: a
    // session that moved is taken out and put in, not the rows between re-sent.
    // Rows are unique, so each row is compared on one diagonal only and the
    // search costs about the rows plus the square of the bound.
    constexpr std::ptrdiff_t kMaxEdits = 64;
    // Beyond 64 edits the whole middle is re-sent. offset lets diagonal k run from -bound-1 to
    // bound+1, the k-1 and k+1 that round bound reads, hence the 2*bound+3 slots.
    const std::ptrdiff_t bound = std::min(n + m, kMaxEdits);
    const std::ptrdiff_t offset = bound + 1;
    std::vector<std::ptrdiff_t> v(static_cast<std::size_t>(2 * bound + 3), 0);
    std::vector<std::vector<std::ptrdiff_t>> trace;
    auto at = [&](std::vector<std::ptrdiff_t>& row, std::ptrdiff_t k) -> std::ptrdiff_t& {
        return row[static_cast<std::size_t>(k + offset)];
    };
    auto same = [&](std::ptrdiff_t x, std::ptrdiff_t y) {
        return a[p + static_cast<std::size_t>(x)] == b[p + static_cast<std::size_t>(y)];
    };
    std::ptrdiff_t edits = -1;
    for (std::ptrdiff_t d = 0; d <= bound && edits < 0; ++d) {
        // trace[d] keeps the furthest x on each diagonal as it stood before round d, which the
        // walk back needs.
        trace.push_back(v);
        for (std::ptrdiff_t k = -d; k <= d; k += 2) {
            // Steps down from diagonal k+1 (a row of b put in, x unchanged) or right from k-1 (a
            // row of a taken out, x+1), whichever reaches further, then follows equal rows.
            std::ptrdiff_t x = k == -d || (k != d && at(v, k - 1) < at(v, k + 1)) ? at(v, k + 1) : at(v, k - 1) + 1;
            std::ptrdiff_t y = x - k;
            while (x < n && y < m && same(x, y)) ++x, ++y;
            at(v, k) = x;
            // Both middles are used up, so d is the number of edits.
            if (x >= n && y >= m) {
                edits = d;
                break;
            }
        }
    }
    if (edits < 0) return whole;
    // Back from the end: each edit is a row of `a` taken out or one of `b` put in.
    struct Edit {
        std::ptrdiff_t x, y;
        bool insert;
    };
    std::vector<Edit> path;
    std::ptrdiff_t x = n, y = m;
    // At round d the choice made going forward is made again from trace[d], which gives the
    // diagonal the path came from and where its edit began; the equal rows after each edit are
    // passed over.
    for (std::ptrdiff_t d = edits; d > 0; --d) {
        auto& prev = trace[static_cast<std::size_t>(d)];
        const std::ptrdiff_t k = x - y;
        const bool insert = k == -d || (k != d && at(prev, k - 1) < at(prev, k + 1));
        const std::ptrdiff_t prevK = insert ? k + 1 : k - 1;
        const std::ptrdiff_t prevX = at(prev, prevK);
        path.push_back({prevX, prevX - prevK, insert});
        x = prevX;
        y = prevX - prevK;
    }
    std::reverse(path.begin(), path.end());
    // Adjacent edits make one splice, placed where the list stands by then: the
    // rows of `b` before it, the rows of `a` after.
    std::vector<ListSplice> out;
    for (std::size_t i = 0; i < path.size();) {
        const std::ptrdiff_t x0 = path[i].x, y0 = path[i].y;
        std::ptrdiff_t x1 = x0, y1 = y0;
        // An insert moves y on and a removal moves x on; the run continues while the next edit
        // starts where the last one ended.
        for (; i < path.size() && path[i].x == x1 && path[i].y == y1; ++i) (path[i].insert ? y1 : x1) += 1;
        // Worked example: a = [A,B,C] and b = [B,C,A] give a removal at (0,0) and an insert at
        // (3,2). That makes the splices {at 0, remove 1} and then {at 2, insert b[2]}, which take
        // [A,B,C] to [B,C] and then to [B,C,A].
        const std::size_t place = p + static_cast<std::size_t>(y0);
        out.push_back({place, static_cast<std::size_t>(x1 - x0), place, static_cast<std::size_t>(y1 - y0)});
    }
    return out;
}

}  // namespace

json::object changesJson(const Store& store, const StoreChanges& changes) {
    // Each slice adds its key only when its part changed; with nothing changed the object stays
    // empty.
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
    // Only a string path in the metadata counts; otherwise no folder is given.
    if (path && path->is_string()) return std::string(path->get_string());
    return std::nullopt;
}

json::object messagesJson(const Store& store, std::string_view sessionId) {
    json::array list;
    bool isLoaded = false;
    // An unknown session gives an empty list with isLoaded false.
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
            // Starts just past the before message; an id that is not found starts at the end and
            // gives an empty page. Later indices are older: with 10 messages, before at index 2
            // and limit 3, indices 3 to 5 go out and hasOlder is true.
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
    if (store_) {
        store_->setChangeListener(nullptr);
        store_->stopListChanges();
    }
}

void Publication::attach(Store* store) {
    if (store_) {
        store_->setChangeListener(nullptr);
        store_->stopListChanges();
    }
    store_ = store;
    // A new store drops every subscription and every sent tree.
    subscribers_.clear();
    sentTrees_.clear();
    if (store_) {
        store_->takeChanges();  // the snapshot below carries them
        store_->setChangeListener([this] { schedule(); });
    }
    // Cleared before snapshot(), so the snapshot carries the store's own lists at the version now
    // marked as sent and records no cut.
    sending_.reset();
    cuts_.clear();
    sentVersion_ = store_ ? store_->listsVersion() : 0;
    if (store_) store_->listsSent(sentVersion_);
    // Sent with no client, as store.changed is, while messages go to one client at a time.
    send_(std::nullopt, "store.reset", json::object{{"store", snapshot()}});
}

json::object Publication::snapshot() const {
    if (!store_) return emptySnapshotJson();
    // The lists every page builds on next: those being sent, else the store's.
    // Newer ones follow as a change to them.
    if (sending_) return snapshotWithLists(*store_, sending_->flat, sending_->grouped, sending_->to);
    // The store holds lists past those sent, so their version is recorded as a cut; movedRowsPart
    // ends a part there, and the next part starts from the version this snapshot holds.
    if (store_->listsVersion() != sentVersion_) cuts_.insert(store_->listsVersion());
    return snapshotWithLists(*store_, store_->sessionsData(), store_->sessionListViewData(), store_->listsVersion());
}

std::optional<json::object> Publication::nextListsPart() {
    if (!sending_) {
        const auto& changes = store_->listChanges();
        if (changes.empty()) return std::nullopt;
        // When the oldest pending change is not a rebuild, the moves go as one part.
        if (!changes.front().rebuilt) return movedRowsPart(changes);
        // Rebuilt lists: the change from those before, in parts.
        const ListsChange& rebuilt = changes.front();
        ListsSending next;
        next.from = sentVersion_;
        next.to = rebuilt.version;
        next.flat = rebuilt.flatAfter;
        next.grouped = rebuilt.groupedAfter;
        next.flatSplices = diffLists(rebuilt.flatBefore ? *rebuilt.flatBefore : kNoFlat, next.flat ? *next.flat : kNoFlat);
        next.groupedSplices = diffLists(rebuilt.groupedBefore ? *rebuilt.groupedBefore : kNoGrouped,
                                        next.grouped ? *next.grouped : kNoGrouped);
        sending_ = std::move(next);
    }
    ListsSending& s = *sending_;
    // kListRowsPerPart is shared by both lists, flat first, so the grouped list gets whatever the
    // flat rows leave.
    std::size_t budget = kListRowsPerPart;
    // Splices in order, a long insert cut across parts: each cut goes where the
    // previous one ended.
    auto take = [&budget](const auto& rows, const std::vector<ListSplice>& splices, std::size_t& index, std::size_t& done) {
        json::array out;
        while (index < splices.size() && budget > 0) {
            const ListSplice& splice = splices[index];
            json::array insert;
            for (; done < splice.count && budget > 0; ++done) {
                const auto& row = rows[splice.from + done];
                insert.emplace_back(toJson(row));
                // min keeps the budget from wrapping below zero when a group weighs more than what
                // is left.
                budget -= std::min(budget, listRowWeight(row));
            }
            // Each piece is placed where the last one ended, and only the first one removes. A
            // splice at 5 that removes 2 and inserts 250 flat rows, with a budget of 100, goes as
            // {at 5, remove 2, 100 rows}, then {at 105, remove 0, 100}, then {at 205, remove 0,
            // 50}.
            const std::size_t first = done - insert.size();
            out.emplace_back(json::object{{"at", splice.at + first},
                                          {"remove", first == 0 ? splice.remove : 0},
                                          {"insert", std::move(insert)}});
            if (done < splice.count) break;
            ++index;
            done = 0;
        }
        return out;
    };
    json::array flat = take(s.flat ? *s.flat : kNoFlat, s.flatSplices, s.flatIndex, s.flatDone);
    json::array grouped = take(s.grouped ? *s.grouped : kNoGrouped, s.groupedSplices, s.groupedIndex, s.groupedDone);
    // more stays true while either list has splices left, and the same ListsSending carries on
    // next turn with the part number one higher.
    const bool more = s.flatIndex < s.flatSplices.size() || s.groupedIndex < s.groupedSplices.size();
    json::object part{{"from", s.from},
                      {"to", s.to},
                      {"part", s.part++},
                      {"more", more},
                      {"sessionsData", std::move(flat)},
                      {"sessionListViewData", std::move(grouped)}};
    if (!more) {
        sentVersion_ = s.to;
        sending_.reset();
        // Cuts up to the version now held are no longer needed and are dropped.
        cuts_.erase(cuts_.begin(), cuts_.upper_bound(sentVersion_));
        store_->listsSent(sentVersion_);  // sessions that moved meanwhile follow
    }
    // The rest of these lists, or newer ones, next turn.
    if (more || store_->listsVersion() != sentVersion_) schedule();
    return part;
}

json::object Publication::movedRowsPart(const std::deque<ListsChange>& changes) {
    // The rows moved in place since, one part: each change is a few rows.
    json::array flat, grouped;
    std::uint64_t to = sentVersion_;
    const auto cut = cuts_.upper_bound(sentVersion_);
    auto add = [](json::array& out, const auto& edits) {
        for (const auto& e : edits) {
            json::array insert;
            insert.reserve(e.insert.size());
            for (const auto& row : e.insert) insert.emplace_back(toJson(row));
            out.emplace_back(json::object{{"at", e.at}, {"remove", e.remove}, {"insert", std::move(insert)}});
        }
    };
    for (const auto& change : changes) {
        // A batch stops before a rebuild and before any version past the first cut: with 4 sent,
        // changes 5, 6 and 7, and a cut at 6, this part runs from 4 to 6 and 7 follows next turn.
        if (change.rebuilt || (cut != cuts_.end() && change.version > *cut)) break;
        add(flat, change.edits.flat);
        add(grouped, change.edits.grouped);
        to = change.version;
    }
    json::object part{{"from", sentVersion_},
                      {"to", to},
                      {"part", 0},
                      {"more", false},
                      {"sessionsData", std::move(flat)},
                      {"sessionListViewData", std::move(grouped)}};
    sentVersion_ = to;
    cuts_.erase(cuts_.begin(), cuts_.upper_bound(sentVersion_));
    store_->listsSent(sentVersion_);
    if (store_->listsVersion() != sentVersion_) schedule();
    return part;
}

json::object Publication::subscribe(ClientId client, const std::string& sessionId) {
    subscribers_[sessionId].insert(client);
    // The newest page at the default limit; without a store, an empty page of the same shape.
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
        // When the last client leaves, the session's sent trees go too, so a later subscriber is
        // sent full messages first.
        sentTrees_.erase(it->first);
        subscribers_.erase(it);
    }
}

void Publication::dropClient(ClientId client) {
    for (auto it = subscribers_.begin(); it != subscribers_.end();) {
        it->second.erase(client);
        // The same cleanup as unsubscribe, for every session the client held.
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
    // One posted flush per burst: scheduled_ is cleared before flush() runs, so changes raised
    // during it post another flush.
    scheduled_ = true;
    // alive_ is shared with the handler, so a handler still queued after the destructor returns
    // without touching this.
    boost::asio::post(executor_, [this, alive = alive_] {
        if (!*alive) return;
        scheduled_ = false;
        flush();
    });
}

void Publication::flush() {
    if (!store_) return;
    StoreChanges changes = store_->takeChanges();
    // A lists part can be due even with no store changes, because schedule() is also called for
    // pending list parts.
    json::object patch = changes.empty() ? json::object{} : changesJson(*store_, changes);
    if (auto lists = nextListsPart()) patch["lists"] = std::move(*lists);
    if (!patch.empty()) send_(std::nullopt, "store.changed", std::move(patch));
    if (changes.empty()) return;
    for (const auto& [sessionId, ids] : changes.messages) {
        auto subscribed = subscribers_.find(sessionId);
        if (subscribed == subscribers_.end()) continue;
        const SessionMessages* entry = store_->sessionMessages(sessionId);
        if (!entry) continue;
        json::array upserts;
        upserts.reserve(ids.size());
        const auto workingDir = workingDirOf(*store_, sessionId);
        // The last sent form of each tool call that has sub-agent children, by message id, for
        // each session.
        auto& sent = sentTrees_[sessionId];
        for (const auto& id : ids) {
            const MessagePtr* m = entry->find(id);
            // Ids whose message has gone are skipped.
            if (!m) continue;
            const messages::Message& now = **m;
            // A sub-agent's tool call goes as its change from the form last sent:
            // a step of a long run sends the step, not the tree.
            auto was = sent.find(id);
            std::optional<json::object> change;
            // Falls back to the full message when toJsonChange returns nothing.
            if (was != sent.end()) change = messages::toJsonChange(*was->second, now, workingDir);
            upserts.emplace_back(change ? json::value(std::move(*change)) : messages::toJson(now, workingDir));
            // Only a tool call with children is remembered; one that has lost its children, or any
            // other kind of message, is forgotten so its next send is full.
            if (now.kind == messages::Message::Kind::ToolCall && !now.children.empty())
                sent.insert_or_assign(id, *m);
            else if (was != sent.end())
                sent.erase(was);
        }
        // operator[] above created the entry; a session with nothing remembered drops it.
        if (sent.empty()) sentTrees_.erase(sessionId);
        json::object event{{"sessionId", sessionId}, {"upserts", std::move(upserts)}, {"isLoaded", entry->isLoaded}};
        auto clients = subscribed->second;  // a send may not change the set, but stay safe
        for (auto client : clients) send_(client, "messages.changed", event);
    }
    // The hook sees the changes after every send.
    if (changesHook_) changesHook_(*store_, changes);
}

}  // namespace quorvel::store
