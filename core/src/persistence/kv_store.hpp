// The device key-value store: string values under named instances, kept in one
// SQLite database. A key of an instance is stored as "<instance>\<key>", so one
// instance can be cleared alone.
//
// Calls are synchronous and run on the core thread. That is acceptable because
// every call is a single short statement on a small local database (the WAL
// keeps readers and the one writer apart), the same order of cost as the JSON
// work around it; nothing here waits on the network or on another process
// except the bounded busy timeout.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;

namespace quorvel::persistence {

// A write that could not be completed; the stored value is unchanged.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class KvStore {
public:
    // Opens (or creates) the database at `path` with mode 0600 in WAL mode. A file
    // that is corrupt (not a database, or failing its integrity check) is moved
    // aside (to "<path>.damaged-<ms>") and a new store is created. Any other
    // failure (full disk, I/O or permission error) leaves the file untouched and
    // the store lives in memory for this run. The developer log says which.
    static std::unique_ptr<KvStore> open(const std::string& path);
    // A store that lives in memory only (tests, and the last resort above).
    static std::unique_ptr<KvStore> openInMemory();

    ~KvStore();
    KvStore(const KvStore&) = delete;
    KvStore& operator=(const KvStore&) = delete;

    // Reads fail soft: a failed read is reported in the developer log and reads as absent.
    std::optional<std::string> get(std::string_view instance, std::string_view key);
    // Writes are atomic (one transaction each) and throw StoreError on failure.
    void set(std::string_view instance, std::string_view key, std::string_view value);
    // Several keys in one transaction: all of them are written or none is.
    void setAll(std::string_view instance, const std::vector<std::pair<std::string, std::string>>& values);
    void remove(std::string_view instance, std::string_view key);
    // Reads and removes in one transaction.
    std::optional<std::string> take(std::string_view instance, std::string_view key);
    // Removes every key of one instance.
    void clear(std::string_view instance);
    // Removes every key of one instance that starts with `prefix` (not empty).
    void removePrefix(std::string_view instance, std::string_view prefix);
    // Several keys removed in one transaction.
    void removeAll(std::string_view instance, const std::vector<std::string>& keys);
    // The keys (without the instance) and values that start with `prefix` (not
    // empty), in key order. Fails soft like `get`.
    std::vector<std::pair<std::string, std::string>> entries(std::string_view instance, std::string_view prefix);

    bool inMemory() const { return inMemory_; }

private:
    KvStore(sqlite3* db, bool inMemory) : db_(db), inMemory_(inMemory) {}

    sqlite3* db_;
    bool inMemory_;
};

// True when `name` may be used as an instance name or key (no backslash).
bool isValidStoreName(std::string_view name);

}  // namespace quorvel::persistence
