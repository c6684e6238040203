/*
 * Turns list answers into store records in two passes. First `unwrapKeys` picks the records that
 * have an id and unwraps each record's data key. The account's `Encryption` is then given all of
 * those keys at once. Only after that is each record's per-item encryption looked up and its
 * versioned payloads decrypted. Records whose key does not open are reported by id in session
 * lists and simply dropped in machine lists.
 */
#include "sync/decoders.hpp"

#include "encoding/json_fields.hpp"

#include <boost/json.hpp>

#include <algorithm>

namespace quorvel::sync {

using encoding::stringField;
using encoding::wholeField;

namespace {

// The records with an id, each with its data key unwrapped (absent: the legacy variant).
struct KeyedRecords {
    // Pointers into the array passed to `unwrapKeys`; they are valid only while that array lives.
    std::vector<const json::object*> items;
    // A `nullopt` value means the record had no `dataEncryptionKey` field, not that the key
    // failed.
    std::map<std::string, std::optional<crypto::Key>> keys;
    // A record listed here appears in neither `items` nor `keys`.
    std::vector<std::string> unreadable;
};

// The items [begin, end) of `list`.
KeyedRecords unwrapKeys(const json::array& list, std::size_t begin, std::size_t end,
                        const crypto::Encryption& encryption) {
    KeyedRecords out;
    // Out-of-range bounds are clamped rather than rejected. For 10 items, [8, 50) reads items 8
    // and 9, and [7, 3) reads nothing.
    end = std::min(end, list.size());
    for (std::size_t i = std::min(begin, end); i < end; ++i) {
        const auto* item = list[i].if_object();
        const auto id = item ? stringField(*item, "id") : std::nullopt;
        // Entries that are not objects or that lack a string id are skipped silently; they are not
        // counted as unreadable.
        if (!id) continue;
        std::optional<crypto::Key> key;
        if (const auto wrapped = stringField(*item, "dataEncryptionKey")) {
            key = encryption.decryptEncryptionKey(*wrapped);
            if (!key) {
                out.unreadable.push_back(*id);
                continue;
            }
        }
        out.keys.emplace(*id, key);
        out.items.push_back(item);
    }
    return out;
}

}  // namespace

const json::array* sessionListItems(const json::value& body) {
    return body.is_object() ? encoding::arrayField(body.get_object(), "sessions") : nullptr;
}

SessionList decodeSessionItems(const json::array& items, std::size_t begin, std::size_t end,
                               crypto::Encryption& encryption) {
    auto keyed = unwrapKeys(items, begin, end, encryption);
    // Must run before the `getSessionEncryption` calls below, which look up what it registers.
    encryption.initializeSessions(keyed.keys);

    SessionList out;
    out.unreadable = std::move(keyed.unreadable);
    for (const auto* item : keyed.items) {
        const auto id = *stringField(*item, "id");
        auto enc = encryption.getSessionEncryption(id);
        // A session with no encryption is dropped here without being added to `unreadable`.
        if (!enc) continue;
        // `at` finds every id, because each item in `keyed.items` had its id emplaced into `keys`.
        if (const auto& key = keyed.keys.at(id)) out.dataKeys.emplace(id, *key);
        store::Session s = store::Session::fromJson(*item);
        const auto metadata = stringField(*item, "metadata");
        // A missing `metadata` field gives `nullopt`; the version comes from `fromJson`.
        s.metadata = metadata ? enc->decryptMetadata(s.metadataVersion, *metadata) : std::nullopt;
        const auto agentState = stringField(*item, "agentState");
        s.agentState = enc->decryptAgentState(s.agentStateVersion,
                                              agentState ? std::optional<std::string_view>(*agentState) : std::nullopt);
        // The live thinking state is never taken from a list; it is cleared on every decoded
        // session.
        s.thinking = false;
        s.thinkingAt = 0;
        out.sessions.push_back(std::move(s));
    }
    return out;
}

std::optional<SessionList> decodeSessionList(const json::value& body, crypto::Encryption& encryption) {
    const auto* list = sessionListItems(body);
    // `nullopt` only when the body has no `sessions` array; an empty array gives an empty
    // `SessionList`.
    if (!list) return std::nullopt;
    return decodeSessionItems(*list, 0, list->size(), encryption);
}

std::optional<std::vector<store::Machine>> decodeMachineList(const json::value& body, crypto::Encryption& encryption) {
    const auto* list = body.if_array();
    if (!list) return std::nullopt;
    // The ids in `keyed.unreadable` are discarded for machines.
    const auto keyed = unwrapKeys(*list, 0, list->size(), encryption);
    encryption.initializeMachines(keyed.keys);

    std::vector<store::Machine> out;
    for (const auto* item : keyed.items) {
        auto enc = encryption.getMachineEncryption(*stringField(*item, "id"));
        if (!enc) continue;
        store::Machine m = store::Machine::fromJson(*item);
        const auto metadata = stringField(*item, "metadata");
        m.metadata = metadata ? enc->decryptMetadata(m.metadataVersion, *metadata) : std::nullopt;
        // This version is read straight from the record, with 0 when it is absent or not a whole
        // number.
        m.daemonStateVersion = wholeField(*item, "daemonStateVersion").value_or(0);
        const auto daemonState = stringField(*item, "daemonState");
        m.daemonState = daemonState ? enc->decryptDaemonState(m.daemonStateVersion, *daemonState) : std::nullopt;
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace quorvel::sync
