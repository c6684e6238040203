/*
 * Holds the sessions, machines and per-session message lists, and turns server lists, session
 * touches, deletions and message batches into updates of that state. Every update is recorded in a
 * pending `SessionChanges` that `take` hands out and resets, and `changed` is called after each
 * public update. The two screen lists are kept through `SessionOrder`: single moves are patched in
 * place by `ListsInPlace`, and many moves lead to a full rebuild. With `keepChanges_` set, the
 * edits are journalled until `listsSent` confirms them. A long server list runs
 * `beginSessionList`, then any number of `addSessionListPart`, then `endSessionList` or repeated
 * `endSessionListStep`.
 */
#include "store/sessions_slice.hpp"

#include "log/dev_log.hpp"

#include <boost/json.hpp>

#include <algorithm>

namespace quorvel::store {

namespace {

bool isBlank(std::string_view text) {
    // Space plus the characters from tab to carriage return count as blank, and so does the empty
    // string, since `all_of` over nothing is true.
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Takes the persisted string for `id`. A missing entry, a non-string or "default" all give
// nullopt, so the caller falls back to its next source.
std::optional<std::string> usable(const json::object& map, std::string_view id) {
    const json::value* v = map.if_contains(id);
    if (!v || !v->is_string() || v->as_string() == "default") return std::nullopt;
    return std::string(v->as_string());
}

std::optional<std::string> nonDefault(const std::optional<std::string>& mode) {
    return mode && *mode != "default" ? mode : std::nullopt;
}

// Sessions are grouped into projects by machine and folder.
bool samePlace(const Session& a, const Session& b) {
    // Two present values must be equal. If either is absent, the pointers are compared, so the
    // field matches only when both sessions lack it; a session with a path and one without are
    // different places.
    auto same = [&](std::string_view field) {
        const json::value* x = a.metadataField(field);
        const json::value* y = b.metadataField(field);
        return x && y ? *x == *y : x == y;
    };
    return same("machineId") && same("path");
}

}  // namespace

// --- SessionMessages ---

const MessagePtr* SessionMessages::find(std::string_view id) const {
    // The map is keyed by std::string, so the view is copied for the lookup.
    auto it = map_.find(std::string(id));
    return it == map_.end() ? nullptr : &it->second;
}

// Binary search in `messages_` with the same order as `before`. The list size stands for "not
// found": the id is unknown, or the message is not at its sorted place.
std::size_t SessionMessages::indexOf(std::string_view id) const {
    const MessagePtr* m = find(id);
    if (!m) return messages_.size();
    auto less = [this](const MessagePtr& a, const MessagePtr& b) { return before(a, b); };
    auto pos = std::lower_bound(messages_.begin(), messages_.end(), *m, less);
    return pos != messages_.end() && (*pos)->id == (*m)->id ? static_cast<std::size_t>(pos - messages_.begin())
                                                             : messages_.size();
}

// Newest `createdAt` first. Equal times fall back to the ordinal each id got when first seen. Both
// ids need an ordinal, since `at` throws on a missing key.
bool SessionMessages::before(const MessagePtr& a, const MessagePtr& b) const {
    if (a->createdAt != b->createdAt) return a->createdAt > b->createdAt;
    return ordinals_.at(a->id) < ordinals_.at(b->id);
}

// A known message whose `createdAt` is unchanged keeps its sort key, so it is swapped in place.
// Others are taken out and merged back as fresh. Batch duplicates keep the last version but the
// first slot.
void SessionMessages::upsert(const std::vector<MessagePtr>& changed) {
    auto less = [this](const MessagePtr& a, const MessagePtr& b) { return before(a, b); };
    std::vector<MessagePtr> fresh;
    std::unordered_map<std::string, std::size_t> freshIndex;  // a batch may name a message twice
    auto addFresh = [&](const MessagePtr& m) {
        auto [at, inserted] = freshIndex.emplace(m->id, fresh.size());
        if (inserted)
            fresh.push_back(m);
        else
            fresh[at->second] = m;
    };
    for (const auto& m : changed) {
        auto it = map_.find(m->id);
        if (it == map_.end()) {
            map_.emplace(m->id, m);
            // An ordinal is given only on first sight and kept afterwards, so equal-time ties stay
            // in arrival order even after the message is replaced.
            ordinals_.emplace(m->id, nextOrdinal_++);
            addFresh(m);
            continue;
        }
        // The search uses the stored old message (`it->second`), because its old `createdAt` is
        // what places it in the list. This must come before `it->second = m` below.
        auto pos = std::lower_bound(messages_.begin(), messages_.end(), it->second, less);
        bool listed = pos != messages_.end() && (*pos)->id == m->id;
        if (listed && m->createdAt == it->second->createdAt) {
            *pos = m;
        } else {
            if (listed) messages_.erase(pos);
            addFresh(m);
        }
        it->second = m;
    }
    if (fresh.empty()) return;
    // Sorted into list order so that both insertion paths below get a sorted run.
    std::sort(fresh.begin(), fresh.end(), less);
    if (fresh.size() <= 16) {
        // The usual case, a message or two at the newest end: a push at the
        // deque's front, no pass over the list.
        for (auto& m : fresh) {
            if (messages_.empty() || less(m, messages_.front()))
                messages_.push_front(m);
            else
                messages_.insert(std::upper_bound(messages_.begin(), messages_.end(), m, less), m);
        }
        return;
    }
    // Larger batches use one linear merge of two sorted runs instead of many middle inserts.
    // Ordinals are unique, so no two elements compare equal.
    List merged;
    std::merge(std::make_move_iterator(messages_.begin()), std::make_move_iterator(messages_.end()),
               std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()),
               std::back_inserter(merged), less);
    messages_ = std::move(merged);
}

// Also non-empty when only the lists or readiness flag is raised, with no record changed.
bool SessionChanges::empty() const {
    return sessions.empty() && sessionActivity.empty() && removedSessions.empty() && machines.empty() && removedMachines.empty() &&
           messages.empty() && !lists && !ready;
}

// --- SessionsSlice ---

SessionsSlice::SessionsSlice(Options options) : options_(std::move(options)) {
    // Without an injected environment, the reducer runs against the system one.
    if (!options_.reducerEnv) options_.reducerEnv = &messages::systemReducerEnv();
}

void SessionsSlice::changed() {
    if (options_.changed) options_.changed();
}

const Session* SessionsSlice::session(std::string_view id) const {
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : &it->second;
}

const Machine* SessionsSlice::machine(std::string_view id) const {
    auto it = machines_.find(id);
    return it == machines_.end() ? nullptr : &it->second;
}

const SessionMessages* SessionsSlice::sessionMessages(std::string_view id) const {
    auto it = messages_.find(id);
    return it == messages_.end() ? nullptr : it->second.get();
}

SessionMessages& SessionsSlice::messagesEntry(const std::string& sessionId) {
    // `operator[]` leaves a null slot for a new id, which gets a fresh entry here. Every later
    // caller therefore gets a live object.
    auto& slot = messages_[sessionId];
    if (!slot) slot = std::make_unique<SessionMessages>();
    return *slot;
}

void SessionsSlice::runReducer(const std::string& sessionId, SessionMessages& entry,
                               std::vector<messages::NormalizedMessage> batch, AppliedMessages* out) {
    auto session = sessions_.find(sessionId);
    const messages::AgentState* agentState = nullptr;
    bool agentStateChanged = false;
    if (session != sessions_.end() && session->second.agentState) {
        const Session& s = session->second;
        auto& parsed = entry.agentState;
        // Parsed again only for a new state (`applySessions` drops a replaced one).
        if (!parsed || parsed->version != s.agentStateVersion) {
            parsed = SessionMessages::ParsedAgentState{s.agentStateVersion, messages::parseAgentState(*s.agentState)};
            agentStateChanged = true;
        }
        agentState = &parsed->state;
    } else {
        // No session or no agent state: the cached parse is dropped, so a later state is parsed
        // fresh.
        entry.agentState.reset();
    }
    auto result = messages::reducer(entry.reducerState, std::move(batch), agentState, agentStateChanged,
                                    *options_.reducerEnv);
    // User texts still waiting to be sent are tracked by local id. The reducer's `localIds` map
    // turns them into message ids, so a message produced after `setMessagePending` still gets its
    // flag.
    if (!entry.pendingLocalIds.empty()) {
        std::unordered_set<std::string> pendingIds;
        for (const auto& localId : entry.pendingLocalIds)
            if (auto it = entry.reducerState.localIds.find(localId); it != entry.reducerState.localIds.end())
                pendingIds.insert(it->second);
        for (auto& m : result.messages) {
            if (m->kind != messages::Message::Kind::UserText || m->pending || !pendingIds.contains(m->id)) continue;
            // The flag goes on a copy; the message the reducer returned is not written to.
            auto marked = std::make_shared<messages::Message>(*m);
            marked->pending = true;
            m = std::move(marked);
        }
    }
    entry.upsert(result.messages);
    // `operator[]` creates the session's entry even when the reducer returns no messages, so the
    // session is still reported under `messages`.
    auto& changedIds = changes_.messages[sessionId];
    for (const auto& m : result.messages) {
        changedIds.insert(m->id);
        if (out) out->changed.push_back(m->id);
    }
    if (out) out->hasReadyEvent = result.hasReadyEvent;
    // Messages for a session with no record are stored, but nothing is copied onto a record.
    if (session == sessions_.end()) return;
    bool touched = false;
    if (result.todos && (!session->second.todos || *session->second.todos != *result.todos)) {
        session->second.todos = *result.todos;
        touched = true;
    }
    if (const auto& usage = entry.reducerState.latestUsage) {
        const auto& old = session->second.latestUsage;
        // Compared field by field; any difference copies the whole usage and counts as activity.
        if (!old || old->timestamp != usage->timestamp || old->contextSize != usage->contextSize ||
            old->inputTokens != usage->inputTokens || old->outputTokens != usage->outputTokens ||
            old->cacheCreation != usage->cacheCreation || old->cacheRead != usage->cacheRead) {
            session->second.latestUsage = *usage;
            touched = true;
        }
    }
    if (touched) changes_.sessionActivity.insert(sessionId);
}

// Where a session's rows now sit in the lists. A session moved since the last sync answers with
// its recorded former place, where nullopt means not listed. Any other session answers with the
// order's current place.
const SessionOrder::Placed* SessionsSlice::listedAt(std::string_view id) const {
    if (auto m = moved_.find(id); m != moved_.end()) return m->second ? &*m->second : nullptr;
    return order_.placed(id);
}

// Records a session's former place until `syncLists` moves its rows. Once a rebuild is due,
// nothing is tracked, because the rebuild places everything.
void SessionsSlice::markMoved(std::string_view id, std::optional<SessionOrder::Placed> was) {
    if (rebuildDue_) return;
    // Past this many, one pass over the order costs less than moving each.
    if (moved_.size() >= 64 + order_.size() / 16) {
        rebuildDue_ = true;
        moved_.clear();
        return;
    }
    moved_.try_emplace(std::string(id), was);  // the first: where its rows still are
}

// Equal side and times mean the lists cannot change, so no move is recorded and the order is left
// alone.
void SessionsSlice::place(const Session& s) {
    const SessionOrder::Placed now{s.active, s.createdAt, s.updatedAt};
    const SessionOrder::Placed* was = order_.placed(s.id);
    if (was && *was == now) return;
    markMoved(s.id, was ? std::optional<SessionOrder::Placed>(*was) : std::nullopt);
    order_.put(s);
}

void SessionsSlice::unplace(std::string_view id) {
    const SessionOrder::Placed* was = order_.placed(id);
    if (!was) return;
    markMoved(id, *was);
    order_.remove(id);
}

// Brings both lists up to the order and the local day. It patches the moved sessions in place when
// it can, and rebuilds otherwise.
void SessionsSlice::syncLists() {
    // A long list being applied builds the lists at its end, in steps; what
    // moves meanwhile is in that build.
    if (list_) return;
    // Rebuilt lists still on their way to the pages: what moved since follows them.
    if (pendingRebuilds_ > 0) return;
    // The grouped list's day headers also move on with the local day.
    const std::int64_t today = options_.calendar.localDay(options_.calendar.now());
    if (rebuildDue_ || !sessionsData_ || !listViewData_) return rebuildLists(today);
    if (moved_.empty() && today == listDay_) return;
    // Shared with a reader that keeps them: copied once, then changed in place.
    if (sessionsData_.use_count() > 1) sessionsData_ = std::make_shared<SessionsData>(*sessionsData_);
    if (listViewData_.use_count() > 1) listViewData_ = std::make_shared<SessionListViewData>(*listViewData_);
    ListsChange change;
    // With a use count of one this slice is the only owner, so editing in place changes nothing a
    // reader kept. Edits are logged only while the pages take them as a journal.
    ListsInPlace lists(const_cast<SessionsData&>(*sessionsData_), const_cast<SessionListViewData&>(*listViewData_),
                       listedActive_, options_.calendar, listDay_, [this](std::string_view id) { return listedAt(id); },
                       keepChanges_ ? &change.edits : nullptr);
    if (today != listDay_) {
        lists.retitle(today);
        listDay_ = today;
    }
    while (!moved_.empty()) {
        auto it = moved_.begin();
        // Null means the session left the order, so its rows are only taken out.
        const SessionOrder::Placed* now = order_.placed(it->first);
        if (!lists.move(it->first, it->second, now ? std::optional<SessionOrder::Placed>(*now) : std::nullopt)) {
            // Rows not where they should be: what was moved goes out, then the lists whole.
            lists.finish();
            if (lists.changed()) commitLists(std::move(change));
            return rebuildLists(today);
        }
        // A move is erased only after it succeeds. After a failure the rebuild clears the rest.
        moved_.erase(it);
    }
    lists.finish();
    if (lists.changed()) commitLists(std::move(change));
}

// Every commit raises the lists version and the pending lists flag. With journalling on, the
// change is kept until `listsSent` confirms its version. A rebuilt change also raises
// `pendingRebuilds_`, which holds `syncLists` back until then.
void SessionsSlice::commitLists(ListsChange change) {
    ++listsVersion_;
    changes_.lists = true;
    if (!keepChanges_) return;
    change.version = listsVersion_;
    if (change.rebuilt) ++pendingRebuilds_;
    journal_.push_back(std::move(change));
}

void SessionsSlice::rebuildLists(std::int64_t today) {
    installLists(std::make_shared<SessionsData>(order_.sessionsData()),
                 std::make_shared<SessionListViewData>(order_.listViewData(options_.calendar)), today);
}

// Puts in place lists built from the order as it stands, and resets the move tracking to match.
void SessionsSlice::installLists(std::shared_ptr<SessionsData> flat, std::shared_ptr<SessionListViewData> grouped,
                                 std::int64_t today) {
    // Built from the order as it stands: every row is where it belongs.
    moved_.clear();
    rebuildDue_ = false;
    listedActive_ = order_.activeCount();
    listDay_ = today;
    // Lists equal to the ones held commit nothing and leave the version as it is, though the
    // tracking state above is still reset.
    if (sessionsData_ && listViewData_ && *sessionsData_ == *flat && *listViewData_ == *grouped) return;
    ListsChange change;
    change.rebuilt = true;
    // Both the old and the new shared lists go into the change, so a page can swap them whole.
    change.flatBefore = std::move(sessionsData_);
    change.groupedBefore = std::move(listViewData_);
    sessionsData_ = std::move(flat);
    listViewData_ = std::move(grouped);
    change.flatAfter = sessionsData_;
    change.groupedAfter = listViewData_;
    commitLists(std::move(change));
}

// The pages have applied everything up to `version`. Once no rebuilt change is still pending,
// moves held back meanwhile are synced.
void SessionsSlice::listsSent(std::uint64_t version) {
    keepChanges_ = true;
    while (!journal_.empty() && journal_.front().version <= version) {
        if (journal_.front().rebuilt) --pendingRebuilds_;
        journal_.pop_front();
    }
    if (pendingRebuilds_ > 0 || !sessionsData_) return;
    // The flag is cleared so that only this sync's own commits call `changed`. It is then ORed
    // back, so a change not yet taken stays reported.
    const bool before = changes_.lists;
    changes_.lists = false;
    syncLists();
    if (changes_.lists) changed();
    changes_.lists |= before;
}

// Journalling off: nothing waits for confirmation, so any held-back moves are synced right away.
void SessionsSlice::stopListChanges() {
    keepChanges_ = false;
    journal_.clear();
    pendingRebuilds_ = 0;
    if (!sessionsData_) return;
    const bool before = changes_.lists;
    changes_.lists = false;
    syncLists();
    if (changes_.lists) changed();
    changes_.lists |= before;
}

// Only a new local day since the last sync or rebuild calls for a sync here.
void SessionsSlice::refreshDayHeaders() {
    if (!listViewData_ || options_.calendar.localDay(options_.calendar.now()) == listDay_) return;
    const bool before = changes_.lists;
    changes_.lists = false;
    syncLists();
    if (changes_.lists) changed();
    changes_.lists |= before;
}

// Writes every current draft, so entries for sessions no longer held drop out of the store. A
// `std::exception` from the store is logged, not passed on.
void SessionsSlice::saveDrafts() {
    if (!options_.persistence) return;
    json::object drafts;
    for (const auto& [id, s] : sessions_)
        if (s.draft) drafts[id] = *s.draft;
    try {
        options_.persistence->saveSessionDrafts(drafts);
    } catch (const std::exception& e) {
        log::devLog().append(std::string("store: could not keep drafts: ") + e.what());
    }
}

// "default" is left out, which is also what `usable` reads back as nothing.
void SessionsSlice::savePermissionModes() {
    if (!options_.persistence) return;
    json::object modes;
    for (const auto& [id, s] : sessions_)
        if (s.permissionMode && *s.permissionMode != "default") modes[id] = *s.permissionMode;
    try {
        options_.persistence->saveSessionPermissionModes(modes);
    } catch (const std::exception& e) {
        log::devLog().append(std::string("store: could not keep permission modes: ") + e.what());
    }
}

// Applies session records. With `fullListAsOf`, the list is the server's whole set as of that
// version. Sessions deleted after it are dropped from the list. Held sessions it leaves out are
// forgotten unless they were stored after it.
void SessionsSlice::applySessions(std::vector<Session> list, std::optional<std::uint64_t> fullListAsOf) {
    const bool firstLoad = sessions_.empty();
    const bool replace = fullListAsOf.has_value();
    if (replace) {
        // A full list from the server: what it no longer names is gone, with
        // everything kept for it. The answer may be older than updates applied
        // while it travelled: those win.
        const std::uint64_t asOf = *fullListAsOf;
        std::erase_if(list, [&](const Session& s) {
            auto deleted = deletedAt_.find(s.id);
            return deleted != deletedAt_.end() && deleted->second > asOf;
        });
        // Deletions at or before `asOf` are already reflected in this list and are no longer
        // needed.
        std::erase_if(deletedAt_, [&](const auto& entry) { return entry.second <= asOf; });
        std::set<std::string, std::less<>> listed;
        for (const auto& s : list) listed.insert(s.id);
        std::vector<std::string> gone;
        for (const auto& [id, s] : sessions_) {
            auto touched = touchedAt_.find(id);
            // Example with asOf 10: an unlisted session last stored at version 12 came in after
            // the list was made and stays. One stored at 8 is forgotten.
            if (!listed.contains(id) && (touched == touchedAt_.end() || touched->second <= asOf)) gone.push_back(id);
        }
        for (const auto& id : gone) forgetSession(id);
        if (!gone.empty()) {
            saveDrafts();
            savePermissionModes();
        }
    }
    json::object persistedDrafts;
    json::object persistedModes;
    // Persisted drafts and modes are read only when nothing is held yet, because afterwards the
    // held records are newer.
    if (firstLoad && options_.persistence) {
        persistedDrafts = options_.persistence->loadSessionDrafts();
        persistedModes = options_.persistence->loadSessionPermissionModes();
    }
    std::vector<std::string> rerun;
    upsertRecords(list, firstLoad, persistedDrafts, persistedModes, rerun);
    // `upsertRecords` stamped each record with this version plus one, so after the increment the
    // stamps equal `sessionsVersion_`.
    ++sessionsVersion_;
    // Rewriting from `sessions_` drops persisted entries for ids the first full list did not
    // bring.
    if (replace && firstLoad) {
        // Drafts and modes kept on disk for sessions that no longer exist go too.
        auto stale = [this](const json::object& map) {
            return std::any_of(map.begin(), map.end(), [this](const auto& e) { return !sessions_.contains(e.key()); });
        };
        if (stale(persistedDrafts)) saveDrafts();
        if (stale(persistedModes)) savePermissionModes();
    }
    syncLists();
    // An empty batch lets the reducer apply a newer agent state. `at` cannot miss, because only
    // ids with a message entry are queued.
    for (const auto& id : rerun) runReducer(id, *messages_.at(id), {}, nullptr);
    regroupProjects();
    changed();
}

// Merges each incoming record with what this side keeps for it, then stores it and notes it for
// the lists and projects. Draft precedence: the held record's draft, then the persisted draft on
// first load, then the incoming one.
void SessionsSlice::upsertRecords(std::vector<Session>& list, bool firstLoad, const json::object& persistedDrafts,
                                  const json::object& persistedModes, std::vector<std::string>& rerun) {
    for (auto& s : list) {
        if (s.id.empty()) continue;
        auto existing = sessions_.find(s.id);
        const Session* prev = existing == sessions_.end() ? nullptr : &existing->second;

        if (prev && prev->draft) {
            s.draft = prev->draft;
        } else if (auto persisted = firstLoad ? usable(persistedDrafts, s.id) : std::nullopt) {
            s.draft = std::move(persisted);
        }
        // An empty draft counts as none.
        if (s.draft && s.draft->empty()) s.draft.reset();

        // Mode precedence: the held non-default mode, then the persisted one on first load, then
        // the incoming non-default. With none of these, a sandboxed session gets
        // "bypassPermissions" and any other gets "default".
        std::optional<std::string> mode = prev ? nonDefault(prev->permissionMode) : std::nullopt;
        if (!mode && firstLoad) mode = usable(persistedModes, s.id);
        if (!mode) mode = nonDefault(s.permissionMode);
        s.permissionMode = mode ? *mode : (s.hasSandbox() ? "bypassPermissions" : "default");

        if (prev) {
            // A record from the server knows nothing of what the conversation and
            // the screen put on the session; keep those.
            if (!s.modelMode) s.modelMode = prev->modelMode;
            if (!s.latestUsage) s.latestUsage = prev->latestUsage;
            if (!s.todos) s.todos = prev->todos;
        }

        if (auto m = messages_.find(s.id); m != messages_.end()) {
            // Any change of the agent state's version or content makes the cached parse stale.
            if (!prev || prev->agentStateVersion != s.agentStateVersion || prev->agentState != s.agentState)
                m->second->agentState.reset();
            // Only a newer state version reruns the reducer, and only for sessions whose messages
            // are held.
            if (s.agentState && (!prev || s.agentStateVersion > prev->agentStateVersion)) rerun.push_back(s.id);
        }
        if (!prev || !samePlace(*prev, s)) noteProject(s.id);
        place(s);
        touchedAt_.insert_or_assign(s.id, sessionsVersion_ + 1);

        changes_.sessions.insert(s.id);
        changes_.removedSessions.erase(s.id);
        // The id is copied because `s` is moved into the map on the same line.
        std::string id = s.id;
        sessions_.insert_or_assign(std::move(id), std::move(s));
    }
}

// Starts a long full list. Setting `rebuildDue_` stops move tracking, and the lists are built
// whole by `endSessionListStep`.
void SessionsSlice::beginSessionList(std::uint64_t asOf) {
    // The lists are built whole at its end.
    rebuildDue_ = true;
    moved_.clear();
    list_ = ListInProgress{};
    list_->asOf = asOf;
    list_->firstLoad = sessions_.empty();
    if (list_->firstLoad && options_.persistence) {
        list_->drafts = options_.persistence->loadSessionDrafts();
        list_->modes = options_.persistence->loadSessionPermissionModes();
    }
}

// Without a list in progress, a part is applied as a plain update. The lists are not synced here;
// they are built at the list's end.
void SessionsSlice::addSessionListPart(std::vector<Session> part) {
    if (!list_) return applySessions(std::move(part), std::nullopt);
    const std::uint64_t asOf = list_->asOf;
    std::erase_if(part, [&](const Session& s) {
        auto deleted = deletedAt_.find(s.id);
        return deleted != deletedAt_.end() && deleted->second > asOf;
    });
    std::vector<std::string> rerun;
    upsertRecords(part, list_->firstLoad, list_->drafts, list_->modes, rerun);
    // Matches the `sessionsVersion_ + 1` stamps, which `endSessionListStep` compares with `asOf`.
    ++sessionsVersion_;
    for (const auto& id : rerun) runReducer(id, *messages_.at(id), {}, nullptr);
    regroupProjects();  // the part's sessions join their projects now, not all at the end
    changed();
}

// An unlimited budget makes each step run to completion, so the loop normally turns once.
void SessionsSlice::endSessionList() {
    while (!endSessionListStep(std::chrono::steady_clock::duration::max())) {
    }
}

// Finishes a list in three resumable phases within `budget`: walk the sessions for those not
// stored since `asOf`, forget them, then build both lists. It returns false when time ran out
// before the end.
bool SessionsSlice::endSessionListStep(std::chrono::steady_clock::duration budget) {
    if (!list_) return true;
    using clock = std::chrono::steady_clock;
    const auto started = clock::now();
    // The deadline saturates instead of overflowing when the budget is near the maximum, as in
    // `endSessionList`.
    const auto deadline = budget >= clock::time_point::max() - started ? clock::time_point::max() : started + budget;
    std::size_t work = 0;
    // The clock is read only every 256th unit of work, for example at 256 and 512.
    auto due = [&] { return ++work % 256 == 0 && clock::now() >= deadline; };
    ListInProgress& list = *list_;
    if (!list.ending) {
        list.ending = true;
        std::erase_if(deletedAt_, [&](const auto& entry) { return entry.second <= list.asOf; });
    }
    // Every listed session was stored after `asOf`; what was not stored since
    // is not listed, and gone.
    auto unlisted = [&](const std::string& id) {
        auto touched = touchedAt_.find(id);
        return touched == touchedAt_.end() || touched->second <= list.asOf;
    };
    if (!list.walked) {
        // The walk resumes just after the last key it examined. That key was already checked
        // before the step yielded.
        auto it = list.walkedTo ? sessions_.upper_bound(*list.walkedTo) : sessions_.begin();
        for (; it != sessions_.end(); ++it) {
            if (unlisted(it->first)) list.gone.push_back(it->first);
            if (due()) {
                list.walkedTo = it->first;
                return false;
            }
        }
        list.walked = true;
    }
    bool removed = false;
    while (list.forgotten < list.gone.size()) {
        const std::string id = list.gone[list.forgotten++];
        // Stored again since the walk found it: an update listed it after all.
        if (sessions_.contains(id) && unlisted(id)) {
            forgetSession(id);
            removed = true;
        }
        // The projects hook sees the removals so far before the step yields.
        if (due() && list.forgotten < list.gone.size()) {
            regroupProjects();
            if (removed) changed();
            return false;
        }
    }
    regroupProjects();
    // Uses the same `due` budget. A change of the order between steps makes `build` start over.
    if (!order_.build(list.lists, options_.calendar, due)) {
        if (removed) changed();
        return false;
    }
    // Moved out before the reset, so the built lists and the persisted maps outlive `list_`.
    ListInProgress done = std::move(*list_);
    list_.reset();
    // The saves run when the walk found any unlisted id, even if all of them were stored again
    // later.
    if (!done.gone.empty()) {
        saveDrafts();
        savePermissionModes();
    }
    if (done.firstLoad) {
        auto stale = [this](const json::object& map) {
            return std::any_of(map.begin(), map.end(), [this](const auto& e) { return !sessions_.contains(e.key()); });
        };
        // Only needed when nothing was gone, since the saves above already rewrote both maps from
        // `sessions_`.
        if (done.gone.empty() && stale(done.drafts)) saveDrafts();
        if (done.gone.empty() && stale(done.modes)) savePermissionModes();
    }
    installLists(std::make_shared<SessionsData>(std::move(done.lists.flat)),
                 std::make_shared<SessionListViewData>(std::move(done.lists.grouped)), done.lists.today);
    regroupProjects();
    changed();
    return true;
}

// Queues a session for the projects hook. Past the limit the next regroup passes the whole map
// instead; with 200 sessions that is more than 164 queued.
void SessionsSlice::noteProject(std::string_view id) {
    if (!projectsHook_ || projectsWhole_) return;
    projectsMoved_.emplace(id);
    // Past half of them, one pass over the sessions costs less.
    if (projectsMoved_.size() > 64 + sessions_.size() / 2) {
        projectsWhole_ = true;
        projectsMoved_.clear();
    }
}

// Runs the projects hook only when something changed. The hook gets a delta of moved sessions and
// the machines flag, or null to mean "regroup everything".
void SessionsSlice::regroupProjects() {
    if (!projectsHook_ || (!projectsWhole_ && projectsMoved_.empty() && !machinesMoved_)) return;
    std::map<std::string, json::value, std::less<>> machineMetadata;
    for (const auto& [id, m] : machines_)
        if (m.metadata) machineMetadata.emplace(id, *m.metadata);
    const ProjectsDelta delta{projectsMoved_, machinesMoved_};
    projectsHook_(sessions_, machineMetadata, projectsWhole_ ? nullptr : &delta);
    projectsWhole_ = false;
    projectsMoved_.clear();
    machinesMoved_ = false;
}

// Applies the fields a touch carries and returns false only for an unknown session. A known
// session with nothing new returns true without syncing or calling `changed`.
bool SessionsSlice::touchSession(std::string_view id, const SessionTouch& touch) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    Session& s = it->second;
    bool any = false;
    // Only an engaged value that differs from the field counts as a change.
    auto set = [&any](auto& field, const auto& value) {
        if (value && field != *value) {
            field = *value;
            any = true;
        }
    };
    set(s.seq, touch.seq);
    set(s.updatedAt, touch.updatedAt);
    set(s.active, touch.active);
    set(s.activeAt, touch.activeAt);
    set(s.thinking, touch.thinking);
    set(s.thinkingAt, touch.thinkingAt);
    if (!any) return true;
    place(s);
    touchedAt_.insert_or_assign(it->first, ++sessionsVersion_);
    // A session already reported as changed in full is not also listed as activity.
    if (!changes_.sessions.contains(it->first)) changes_.sessionActivity.insert(it->first);
    syncLists();
    changed();
    return true;
}

// Removes a session and everything held for it, and drops any pending change reports for it. An
// unknown id still clears the side maps and reaches the `forgotten` callback, but is not reported
// as removed.
void SessionsSlice::forgetSession(std::string_view id) {
    auto it = sessions_.find(id);
    bool known = it != sessions_.end();
    if (known) {
        sessions_.erase(it);
        unplace(id);
        noteProject(id);
    }
    if (auto t = touchedAt_.find(id); t != touchedAt_.end()) touchedAt_.erase(t);
    if (auto m = messages_.find(id); m != messages_.end()) messages_.erase(m);
    if (options_.forgotten) options_.forgotten(id);
    std::string key(id);
    changes_.sessions.erase(key);
    changes_.sessionActivity.erase(key);
    changes_.messages.erase(key);
    if (known) changes_.removedSessions.insert(key);
}

void SessionsSlice::deleteSession(std::string_view id) {
    forgetSession(id);
    // The deletion's version lets a list made before it, but arriving later, be filtered by
    // `applySessions` and `addSessionListPart`.
    deletedAt_.insert_or_assign(std::string(id), ++sessionsVersion_);
    if (options_.persistence) {
        try {
            // The empty draft and the "default" mode are the values the loaders treat as nothing.
            options_.persistence->setSessionDraft(id, "");
            options_.persistence->setSessionPermissionMode(id, "default");
        } catch (const std::exception& e) {
            log::devLog().append(std::string("store: could not forget a deleted session's draft: ") + e.what());
        }
    }
    syncLists();
    regroupProjects();
    changed();
}

// Only the first call reports readiness.
void SessionsSlice::applyReady() {
    if (isDataReady_) return;
    isDataReady_ = true;
    changes_.ready = true;
    changed();
}

SessionsSlice::AppliedMessages SessionsSlice::applyMessages(std::string_view sessionId, std::vector<messages::NormalizedMessage> batch) {
    std::string id(sessionId);
    auto& entry = messagesEntry(id);
    AppliedMessages out;
    runReducer(id, entry, std::move(batch), &out);
    // Marked loaded after the reducer runs, so a session is loaded from its first batch on.
    entry.isLoaded = true;
    changed();
    return out;
}

// Tracks the local id in `pendingLocalIds`, so `runReducer` can flag a message the reducer has not
// produced yet. If the message is already shown, it is replaced by a flagged copy. Unchanged
// tracking, an unshown message or a non-user-text message ends here.
void SessionsSlice::setMessagePending(std::string_view sessionId, const std::string& localId, bool pending) {
    std::string id(sessionId);
    auto& entry = messagesEntry(id);
    if (pending ? !entry.pendingLocalIds.insert(localId).second : entry.pendingLocalIds.erase(localId) == 0) return;
    auto shown = entry.reducerState.localIds.find(localId);
    if (shown == entry.reducerState.localIds.end()) return;
    const MessagePtr* m = entry.find(shown->second);
    if (!m || (*m)->kind != messages::Message::Kind::UserText || (*m)->pending == pending) return;
    auto marked = std::make_shared<messages::Message>(**m);
    marked->pending = pending;
    entry.upsert({MessagePtr(std::move(marked))});
    changes_.messages[id].insert(shown->second);
    changed();
}

// An existing entry only gains the loaded flag, once. A new entry runs the reducer with no batch
// when the session has agent state. Otherwise an empty change set is created, so the pages hear of
// the session either way.
void SessionsSlice::applyMessagesLoaded(std::string_view sessionId) {
    std::string id(sessionId);
    if (auto it = messages_.find(id); it != messages_.end()) {
        if (it->second->isLoaded) return;
        it->second->isLoaded = true;
        changes_.messages[id];
        changed();
        return;
    }
    auto& entry = messagesEntry(id);
    const Session* s = session(id);
    if (s && s->agentState)
        runReducer(id, entry, {}, nullptr);
    else
        changes_.messages[id];
    entry.isLoaded = true;
    changed();
}

// The session is reported as changed before the caller edits it, so every edit through this
// pointer is taken. Unknown ids give null.
Session* SessionsSlice::editSession(std::string_view id) {
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    changes_.sessions.insert(it->first);
    return &it->second;
}

void SessionsSlice::updateSessionDraft(std::string_view sessionId, std::string_view text) {
    // Whitespace-only text clears the draft. An unchanged draft skips the save and the notice.
    std::optional<std::string> draft = isBlank(text) ? std::nullopt : std::optional<std::string>(text);
    const Session* current = session(sessionId);
    if (!current || current->draft == draft) return;
    editSession(sessionId)->draft = std::move(draft);
    saveDrafts();
    changed();
}

void SessionsSlice::updateSessionPermissionMode(std::string_view sessionId, std::string_view mode) {
    Session* s = editSession(sessionId);
    if (!s) return;
    // Unlike the draft, the mode is stored and saved without comparing it to the old one.
    s->permissionMode = std::string(mode);
    savePermissionModes();
    changed();
}

void SessionsSlice::updateSessionModelMode(std::string_view sessionId, std::string_view mode) {
    Session* s = editSession(sessionId);
    if (!s) return;
    s->modelMode = std::string(mode);
    changed();
}

// With `replace`, machines the list does not name are removed and reported. `machinesMoved_` is
// raised only for removals, new machines and changed metadata, since that is what project grouping
// reads.
void SessionsSlice::applyMachines(std::vector<Machine> list, bool replace) {
    if (replace) {
        std::set<std::string, std::less<>> listed;
        for (const auto& m : list) listed.insert(m.id);
        for (auto it = machines_.begin(); it != machines_.end();) {
            if (listed.contains(it->first)) {
                ++it;
                continue;
            }
            changes_.removedMachines.insert(it->first);
            machinesMoved_ = true;
            changes_.machines.erase(it->first);
            it = machines_.erase(it);
        }
    }
    for (auto& m : list) {
        if (m.id.empty()) continue;
        if (const Machine* was = machine(m.id); !was || was->metadata != m.metadata) machinesMoved_ = true;
        changes_.machines.insert(m.id);
        changes_.removedMachines.erase(m.id);
        std::string id = m.id;
        machines_.insert_or_assign(std::move(id), std::move(m));
    }
    // The list rows name sessions by id and the pages look machines up, so the
    // lists themselves do not change here.
    changed();
}

SessionChanges SessionsSlice::take() {
    // An id in the full `sessions` set is dropped from `sessionActivity`, so each id appears in
    // only one of the two.
    SessionChanges out = std::exchange(changes_, SessionChanges{});
    for (const auto& id : out.sessions) out.sessionActivity.erase(id);
    return out;
}

}  // namespace quorvel::store
