// The signed-in account's cache on this device: the relay's session and machine
// lists and each session's newest message records, exactly as the relay handed
// them out, so that a start shows them before the relay answers and a device
// without a connection can still read them. They are opened again through the
// same decode path as a fetch, so the same ids and sequence numbers result.
//
// One SQLite file (`cache.sqlite3`, WAL, secure_delete, mode 0600). Every value is
// sealed (XChaCha20-Poly1305) under a key derived from the account secret, with
// the row's identity as associated data so that rows cannot be swapped; ids are
// stored as keyed hashes. A damaged file, another account's key or a row that
// does not open is discarded, never an error.
//
// Writes are queued from the event loop and done by a worker thread in batches,
// one transaction each, so the loop never waits for the disk and a kill at any
// moment leaves a file that opens. Reads are synchronous: a session list at
// start and one session's messages when a page opens it.
#pragma once

#include "crypto/message_record.hpp"

#include <boost/json/array.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::cache {

namespace json = boost::json;

// The sealing key and the key of the ids' hashes, derived from the 32-byte
// account secret with a context of their own (nothing else shares them).
struct CacheKeys {
    std::array<unsigned char, 32> seal{};
    std::array<unsigned char, 32> lookup{};
};
CacheKeys deriveCacheKeys(const std::array<unsigned char, 32>& accountSecret);

std::string cachePath(const std::string& dataDirectory);
// Removes the cache file with its WAL and shared-memory files; nothing there is fine.
void removeCacheFiles(const std::string& dataDirectory);

// The newest records kept per session. 300 are six pages of the conversation
// view: enough to read offline well back, while opening a session from the
// cache (decrypting and reducing them) stays within a few milliseconds.
inline constexpr std::size_t kMessagesPerSession = 300;

json::object serverMessageToJson(const crypto::ServerMessage& message);

// A live change to one list item, in the relay's terms: each field is stored as
// `<name>` with `<name>Version` beside it ("metadata", "agentState",
// "daemonState"), and the item's `seq` and `updatedAt` move with the update.
struct ItemChange {
    struct Field {
        std::string name;
        std::int64_t version = 0;
        json::value value;  // the sealed text as the relay keeps it; null where the relay allows it
    };
    std::string id;
    std::int64_t seq = 0;
    std::int64_t updatedAt = 0;
    std::vector<Field> fields;
};
std::optional<crypto::ServerMessage> serverMessageFromJson(const json::value& value);

class AccountCache {
public:
    struct Options {
        std::string path;
        CacheKeys keys;
        std::size_t messagesPerSession = kMessagesPerSession;
        // Queued writes wait this long for company before their transaction.
        std::chrono::milliseconds batchDelay{250};
        bool startEmpty = false;  // a new sign-in: whatever is there goes
    };
    // Never throws: a file that cannot be used is discarded and made anew; when
    // even that fails the cache holds nothing and forgets what it is given.
    static std::shared_ptr<AccountCache> open(Options options);
    ~AccountCache();  // writes what is queued, then closes
    AccountCache(const AccountCache&) = delete;
    AccountCache& operator=(const AccountCache&) = delete;

    bool usable() const;

    // What the last full lists were; nothing when never stored.
    std::optional<json::array> sessions();
    std::optional<json::array> machines();
    // A session's cached records, oldest first.
    std::vector<crypto::ServerMessage> messages(const std::string& sessionId);

    // Queued; the worker writes them. A list replaces the stored one, and the
    // messages of sessions it does not name go with it. It is shared, not
    // copied: a long list stays with its owner and is sealed on the worker.
    // `asOf` is the mark taken when the list was asked for: a session removed
    // after it stays removed although the list still names it.
    void putSessions(std::shared_ptr<const json::array> items, std::optional<std::uint64_t> asOf = std::nullopt);
    void putMachines(std::shared_ptr<const json::array> items);
    void putSessions(json::array items);
    void putMachines(json::array items);
    // Where the queue stands now; a list fetched from here on is this old.
    std::uint64_t mark() const;
    // A live change to one stored item, applied the way the relay's list shows
    // it afterwards: a field only when its version is newer than the stored one,
    // so that a list asked for before the change does not undo it either.
    void changeSession(ItemChange change);
    void changeMachine(ItemChange change);
    void putMessages(const std::string& sessionId, std::vector<crypto::ServerMessage> records);
    void removeSession(const std::string& sessionId);
    // Waits until everything queued so far is written (tests, shutdown).
    void flush();
    // Sign-out: drops what is queued, closes the file and removes it; whatever
    // comes later is forgotten.
    void discard();

    struct Impl;

private:
    explicit AccountCache(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::cache
