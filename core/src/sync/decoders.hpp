// The relay's session and machine lists turned into store records, without a
// socket: each record's data key unwrapped, its payloads opened. Tests call
// these directly; the engine's queues only fetch and apply.
#pragma once

#include "crypto/encryption.hpp"
#include "store/records.hpp"

#include <boost/json/value.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::sync {

namespace json = boost::json;

struct SessionList {
    std::vector<store::Session> sessions;
    std::map<std::string, crypto::Key> dataKeys;  // of the sessions that have one
    std::vector<std::string> unreadable;          // ids whose data key does not open; left out
};

// GET /v1/sessions ({"sessions": [...]}); nothing when the answer has no list.
// The account's encryption learns the keys of the sessions listed.
std::optional<SessionList> decodeSessionList(const json::value& body, crypto::Encryption& encryption);

// The same in parts: the answer's list (null when it has none), and the
// items [begin, end) of it decoded.
const json::array* sessionListItems(const json::value& body);
SessionList decodeSessionItems(const json::array& items, std::size_t begin, std::size_t end,
                               crypto::Encryption& encryption);

// GET /v1/machines ([...]); nothing when the answer is no list. Machines whose
// key does not open are left out.
std::optional<std::vector<store::Machine>> decodeMachineList(const json::value& body, crypto::Encryption& encryption);

}  // namespace quorvel::sync
