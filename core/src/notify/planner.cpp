/*
 * Turns each look at the sessions into desktop notifications by comparing it with what the
 * previous look recorded. observe builds a fresh record for each session, skips events of sessions
 * seen for the first time, and adds one notification per new permission id, new turn-finished id
 * or new failure id. It then replaces the stored record wholesale and folds more than
 * kCoalesceAbove results into one summary.
 */
#include "notify/planner.hpp"

namespace quorvel::notify {

// An enum value outside the listed ones, as from a cast, falls back to the permission text.
const char* toString(Kind kind) {
    switch (kind) {
        case Kind::Permission: return "permission";
        case Kind::TurnFinished: return "turnFinished";
        case Kind::Failure: return "failure";
    }
    return "permission";
}

namespace {

bool enabled(Kind kind, const Switches& s) {
    switch (kind) {
        case Kind::Permission: return s.permission;
        case Kind::TurnFinished: return s.turnFinished;
        case Kind::Failure: return s.failure;
    }
    // A kind outside the listed ones counts as switched off.
    return false;
}

}  // namespace

std::vector<Notification> Planner::observe(const std::vector<SessionFacts>& sessions, const Attention& attention,
                                           const Switches& switches) {
    std::vector<Notification> fresh;
    std::map<std::string, Seen> next;
    for (const auto& facts : sessions) {
        auto previous = seen_.find(facts.id);
        // The entry is made before the first-seen check, so a new session's current requests and
        // ids are recorded and only later changes notify.
        Seen& now = next[facts.id];
        for (const auto& [id, request] : facts.requests) now.requests.insert(id);
        now.lastTurnFinished = facts.lastTurnFinished;
        now.lastFailure = facts.lastFailure;
        // What a session already had when it was first seen happened before this run looked.
        if (previous == seen_.end()) continue;
        const Seen& before = previous->second;
        const bool looking = attention.windowFocused && attention.sessionOnScreen == facts.id;

        auto add = [&](Kind kind, std::string tag, std::string titleKey,
                       std::map<std::string, std::string> params) -> Notification* {
            // Suppressed events are still recorded in next, so they are not raised later when the
            // user looks away.
            if (looking || !enabled(kind, switches)) return nullptr;
            Notification n;
            n.tag = std::move(tag);
            n.kind = kind;
            n.sessionId = facts.id;
            n.titleKey = std::move(titleKey);
            n.params = std::move(params);
            n.params["session"] = facts.name;
            fresh.push_back(std::move(n));
            // The pointer into fresh is used at once, before a later push_back can move the
            // vector's storage.
            return &fresh.back();
        };
        for (const auto& [id, request] : facts.requests) {
            if (before.requests.count(id)) continue;
            auto* n = add(Kind::Permission, "permission:" + facts.id + ":" + id, "notifications.permission",
                          {{"tool", request.tool}});
            if (n) {
                n->requestId = id;
                n->actions = true;
            }
        }
        // Only a change to a different id fires; an id that becomes empty raises nothing.
        if (facts.lastTurnFinished && facts.lastTurnFinished != before.lastTurnFinished)
            add(Kind::TurnFinished, "ready:" + facts.id + ":" + *facts.lastTurnFinished, "notifications.turnFinished", {});
        if (facts.lastFailure && facts.lastFailure != before.lastFailure)
            add(Kind::Failure, "failure:" + facts.id + ":" + *facts.lastFailure, "notifications.failure", {});
    }
    seen_ = std::move(next);

    // Example: four new events (more than 3) become one summary whose count parameter is 4; three
    // or fewer are returned as they are.
    if (fresh.size() <= kCoalesceAbove) return fresh;
    Notification summary;
    summary.tag = "summary";
    // The summary takes the kind of the first event.
    summary.kind = fresh.front().kind;
    summary.titleKey = "notifications.summary";
    summary.count = fresh.size();
    std::set<std::string> sessionsInvolved;
    for (const auto& n : fresh) sessionsInvolved.insert(n.sessionId);
    summary.params = {{"count", std::to_string(fresh.size())}, {"sessions", std::to_string(sessionsInvolved.size())}};
    // One session: activating the summary still leads there.
    if (sessionsInvolved.size() == 1) summary.sessionId = *sessionsInvolved.begin();
    return {summary};
}

}  // namespace quorvel::notify
