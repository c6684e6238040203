// What deserves a desktop notification. The planner watches each session's
// facts (its waiting permission requests, its latest finished turn, its
// latest failure) and turns what is new since the last look into
// notifications: one per event however often the session's state is re-sent,
// nothing for what was already there when the session was first seen, nothing
// for the session the user is looking at, and one summary when many arrive at
// once. Pure: texts are keys with parameters, which the page translates.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::notify {

enum class Kind { Permission, TurnFinished, Failure };
const char* toString(Kind kind);

struct PermissionFact {
    std::string tool;
};

struct SessionFacts {
    std::string id;
    std::string name;  // as the session list shows it
    std::map<std::string, PermissionFact> requests;  // waiting permission requests by id
    std::optional<std::string> lastTurnFinished;     // id of the latest "ready" event
    std::optional<std::string> lastFailure;          // id of the latest failure
};

// Where the user's attention is.
struct Attention {
    bool windowFocused = false;
    std::optional<std::string> sessionOnScreen;
};

// Which kinds the user wants; "turn finished" is off unless asked for.
struct Switches {
    bool permission = true;
    bool turnFinished = false;
    bool failure = true;
};

struct Notification {
    std::string tag;  // one per event: the same tag replaces, never repeats
    Kind kind = Kind::Permission;
    std::string sessionId;  // empty for a summary
    std::string requestId;  // for a permission: what Approve and Deny answer
    std::string titleKey;
    std::map<std::string, std::string> params;
    bool actions = false;  // Approve and Deny
    std::size_t count = 1;  // events a summary stands for
};

class Planner {
public:
    // More new events than this in one look become one summary.
    static constexpr std::size_t kCoalesceAbove = 3;

    // The notifications for what changed since the last look. Sessions missing
    // from `sessions` are forgotten (a session that returns starts afresh).
    std::vector<Notification> observe(const std::vector<SessionFacts>& sessions, const Attention& attention,
                                      const Switches& switches);

private:
    struct Seen {
        std::set<std::string> requests;
        std::optional<std::string> lastTurnFinished;
        std::optional<std::string> lastFailure;
    };
    std::map<std::string, Seen> seen_;
};

}  // namespace quorvel::notify
