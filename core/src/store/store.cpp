/*
 * Builds the store from four slices and gives each one a callback into changed, which forwards to
 * the change listener. The sessions slice also gets a callback that drops a session's git status
 * when that session is forgotten. Queries read through the slices. The selectors that wait for
 * readiness return empty or null until isDataReady. takeChanges fills each base of StoreChanges
 * from its slice's take, so one call clears all four records.
 */
#include "store/store.hpp"

#include "encoding/json_fields.hpp"

#include "log/dev_log.hpp"
#include "messages/agent_state.hpp"
#include "messages/tools.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>

namespace quorvel::store {

bool StoreChanges::empty() const {
    return SessionChanges::empty() && GitStatusChanges::empty() && SocialChanges::empty() && StatusChanges::empty();
}

// options_ is declared first, so the slices can read it here. The forget callback uses git_, which
// is constructed after sessions_, so sessions_ must not call it while being constructed.
Store::Store(Options options)
    : options_(std::move(options)),
      sessions_(SessionsSlice::Options{options_.persistence, options_.calendar, options_.reducerEnv, [this] { changed(); },
                                       [this](std::string_view id) { git_.forget(id); }}),
      git_([this] { changed(); }),
      social_(options_.ownUserId, [this] { changed(); }),
      status_(options_.executor, [this] { changed(); }) {}

Store::~Store() = default;

void Store::changed() {
    if (changeListener_) changeListener_();
}

// --- queries ---

std::vector<const Session*> Store::getActiveSessions() const {
    std::vector<const Session*> out;
    for (const auto& [id, s] : sessions())
        if (s.active) out.push_back(&s);
    return out;
}

bool Store::isMutableToolCall(std::string_view sessionId, std::string_view toolUseId) const {
    const SessionMessages* entry = sessionMessages(sessionId);
    return messages::tools::isMutableToolCall(entry ? &entry->reducerState : nullptr, toolUseId);
}

const SessionsData* Store::readySessionsData() const {
    // Null both before readiness and while no data has been built yet.
    return isDataReady() && sessionsData() ? &*sessionsData() : nullptr;
}

const SessionListViewData* Store::readySessionListViewData() const {
    return isDataReady() && sessionListViewData() ? &*sessionListViewData() : nullptr;
}

std::vector<const Session*> Store::allSessions() const {
    std::vector<const Session*> out;
    if (!isDataReady()) return out;
    for (const auto& [id, s] : sessions()) out.push_back(&s);
    // Sorted newest updatedAt first. The sort is stable, so ties keep the map's iteration order.
    std::stable_sort(out.begin(), out.end(), [](const Session* a, const Session* b) { return a->updatedAt > b->updatedAt; });
    return out;
}

std::vector<const Machine*> Store::allMachines() const {
    std::vector<const Machine*> out;
    if (!isDataReady()) return out;
    for (const auto& [id, m] : machines())
        if (m.active) out.push_back(&m);
    // Inactive machines were left out above. The rest are sorted newest createdAt first, with ties
    // kept in map order.
    std::stable_sort(out.begin(), out.end(), [](const Machine* a, const Machine* b) { return a->createdAt > b->createdAt; });
    return out;
}

const MessagePtr* Store::message(std::string_view sessionId, std::string_view messageId) const {
    const SessionMessages* entry = sessionMessages(sessionId);
    return entry ? entry->find(messageId) : nullptr;
}

std::optional<messages::UsageSnapshot> Store::sessionUsage(std::string_view sessionId) const {
    const SessionMessages* entry = sessionMessages(sessionId);
    return entry ? entry->reducerState.latestUsage : std::nullopt;
}

std::vector<const json::object*> Store::visibleArtifacts() const {
    return isDataReady() ? social_.visibleArtifacts() : std::vector<const json::object*>{};
}

StoreChanges Store::takeChanges() {
    StoreChanges out;
    // Assigning through a base reference writes only that slice's subobject of out.
    static_cast<SessionChanges&>(out) = sessions_.take();
    static_cast<GitStatusChanges&>(out) = git_.take();
    static_cast<SocialChanges&>(out) = social_.take();
    static_cast<StatusChanges&>(out) = status_.take();
    return out;
}

}  // namespace quorvel::store
