// What each pushed update does to the account's records, without a socket,
// a queue or a timer: every function reads the store and the account's keys,
// and returns the new records and the follow-up work (refetches, git status,
// hooks) for the engine to carry out.
#pragma once

#include "crypto/encryption.hpp"
#include "formats/updates.hpp"
#include "messages/normalized.hpp"
#include "settings/profile.hpp"
#include "store/store.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::sync {

namespace json = boost::json;

// Turn boundaries a decrypted record announces: +1 started, -1 ended, 0 neither.
int turnBoundary(const json::value& record);

// ---- new-message

struct NewMessagePlan {
    bool refetchSessions = false;  // the session or its key is not known yet
    bool known = false;            // the session's key opened: its timeline is touched
    // What moves on the stored session: seq, time, thinking (no copy of the record).
    std::optional<store::SessionTouch> touch;
    // Set when the message follows the timeline without a hole: applied
    // directly. Otherwise the timeline fetches what it missed.
    std::optional<messages::NormalizedMessage> direct;
    bool refetchMessages = false;
    bool invalidateGitStatus = false;  // a direct tool result of a call that changes files
};

// `lastSeq` is the session timeline's last applied number (absent: never fetched).
NewMessagePlan planNewMessage(const store::Store& store, const crypto::Encryption& encryption,
                              const formats::UpdateContainer& container, const formats::NewMessageUpdate& update,
                              std::optional<std::int64_t> lastSeq);

// ---- update-session

struct PermissionRequest {
    std::string requestId;
    std::string tool;
    json::value arguments;
};

struct SessionUpdateResult {
    store::Session session;
    bool agentStateChanged = false;  // git status and permission requests follow the agent
    std::optional<PermissionRequest> permission;  // the first pending request, when the agent changed
    bool becameControlledByUser = false;
};

// Nothing for a session the store or the keys do not know.
std::optional<SessionUpdateResult> applySessionUpdate(const store::Store& store, const crypto::Encryption& encryption,
                                                      const formats::UpdateContainer& container,
                                                      const formats::SessionUpdate& update);

// ---- update-machine

struct MachineUpdateResult {
    bool refetchMachines = false;          // a machine whose key is not known yet
    std::optional<store::Machine> machine;  // otherwise its new record
};

MachineUpdateResult applyMachineUpdate(const store::Store& store, const crypto::Encryption& encryption,
                                       const formats::UpdateContainer& container, const formats::MachineUpdate& update);

// ---- update-account

struct ServerSettings {
    json::value value;
    std::int64_t version = 0;
};

struct AccountUpdateResult {
    std::optional<settings::Profile> profile;  // when a profile field came along
    std::optional<ServerSettings> settings;    // when readable settings came along
};

AccountUpdateResult applyAccountUpdate(const settings::Profile& current, const crypto::Encryption& encryption,
                                       const formats::UpdateContainer& container);

// ---- ephemeral activity

// What the accumulated activity moves on each stored session; unknown ids are left out.
std::vector<std::pair<std::string, store::SessionTouch>> applySessionActivity(
    const store::Store& store, const std::map<std::string, formats::ActivityEvent>& updates);
std::optional<store::Machine> applyMachineActivity(const store::Store& store, const formats::MachineActivityEvent& event);

}  // namespace quorvel::sync
