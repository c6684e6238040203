#include "persistence/kv_store.hpp"

#include "log/dev_log.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel::persistence {

namespace {

constexpr char kSeparator = '\\';

// Statements are prepared per call: the store sees a handful of writes per user
// action, and this keeps the object free of cached state.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    void bind(int index, std::string_view text) {
        sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    int step() { return stmt_ ? sqlite3_step(stmt_) : sqlite3_errcode(db_); }
    std::string column(int index) {
        auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
        return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index))) : std::string();
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

std::string storedKey(std::string_view instance, std::string_view key) {
    if (!isValidStoreName(instance) || !isValidStoreName(key))
        throw StoreError("Storage names may not contain a backslash");
    std::string out(instance);
    out += kSeparator;
    out += key;
    return out;
}

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

std::string errorText(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// Creates the file with mode 0600 before SQLite sees it; SQLite gives the WAL and
// shared-memory files the mode of the database file.
bool prepareFile(const std::string& path, std::string& error) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    ::fchmod(fd, 0600);
    ::close(fd);
    return true;
}

// Only a file whose contents are wrong is Damaged and may be moved aside. A full
// disk, a read error or a permission problem says nothing about the contents:
// moving the file aside then would lose the user's data once the cause is gone.
enum class OpenResult { Ok, Damaged, Unavailable };

OpenResult classify(int code) {
    code &= 0xff;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB ? OpenResult::Damaged : OpenResult::Unavailable;
}

OpenResult configure(sqlite3* db, std::string& error) {
    sqlite3_busy_timeout(db, 3000);
    auto fail = [&]() {
        error = errorText(db);
        return classify(sqlite3_errcode(db));
    };
    {
        Statement wal(db, "PRAGMA journal_mode=WAL");
        if (!wal.ok() || wal.step() != SQLITE_ROW) return fail();
        if (wal.column(0) != "wal") {
            error = "cannot use write-ahead logging";
            return OpenResult::Unavailable;
        }
    }
    // NORMAL with WAL writes each commit to the log without waiting for the disk;
    // the log is synced at checkpoints. A killed process loses nothing (the
    // operating system holds the written pages), and a power cut can at worst
    // undo the last commits before it, never leave the file inconsistent. FULL
    // put an fsync of several milliseconds on the event loop for every draft
    // and setting saved.
    if (!exec(db, "PRAGMA synchronous=NORMAL")) return fail();
    // Deleted values (drafts, a signed-out account's records) are overwritten, not left in free pages.
    if (!exec(db, "PRAGMA secure_delete=ON")) return fail();
    {
        Statement check(db, "PRAGMA quick_check");
        if (!check.ok() || check.step() != SQLITE_ROW) return fail();
        if (auto result = check.column(0); result != "ok") {
            error = "integrity check: " + result;
            return OpenResult::Damaged;
        }
    }
    if (!exec(db, "CREATE TABLE IF NOT EXISTS kv (k TEXT PRIMARY KEY NOT NULL, v TEXT NOT NULL) WITHOUT ROWID"))
        return fail();
    Statement probe(db, "SELECT count(*) FROM kv");
    if (!probe.ok() || probe.step() != SQLITE_ROW) return fail();
    return OpenResult::Ok;
}

sqlite3* tryOpen(const std::string& path, OpenResult& result, std::string& error) {
    if (!prepareFile(path, error)) {
        result = OpenResult::Unavailable;
        return nullptr;
    }
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    if (int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr); rc != SQLITE_OK) {
        error = errorText(db);
        sqlite3_close(db);
        result = classify(rc);
        return nullptr;
    }
    result = configure(db, error);
    if (result != OpenResult::Ok) {
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

void moveAside(const std::string& path) {
    auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    std::string aside = path + ".damaged-" + std::to_string(stamp);
    std::error_code ec;
    // The WAL and shared-memory files belong to the damaged database; they move with it.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::rename(path + suffix, aside + suffix, ec);
        if (ec && std::string(suffix).empty()) std::filesystem::remove(path, ec);
    }
    log::devLog().append("storage: " + path + " could not be opened; moved aside to " + aside + " and started empty");
}

}  // namespace

bool isValidStoreName(std::string_view name) { return name.find(kSeparator) == std::string_view::npos; }

std::unique_ptr<KvStore> KvStore::open(const std::string& path) {
    OpenResult result{};
    std::string error;
    if (sqlite3* db = tryOpen(path, result, error)) return std::unique_ptr<KvStore>(new KvStore(db, false));
    if (result == OpenResult::Damaged) {
        log::devLog().append("storage: opening " + path + " failed: " + error);
        moveAside(path);
        if (sqlite3* db = tryOpen(path, result, error)) return std::unique_ptr<KvStore>(new KvStore(db, false));
        log::devLog().append("storage: " + path + " is unusable (" + error +
                             "); this run keeps its data in memory only");
        return openInMemory();
    }
    // Not damage: the file stays as it is for the next start, and this one starts
    // from defaults in memory.
    log::devLog().append("storage: " + path + " cannot be used right now (" + error +
                         "); the file is left untouched and this run keeps its data in memory only");
    return openInMemory();
}

std::unique_ptr<KvStore> KvStore::openInMemory() {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK ||
        !exec(db, "CREATE TABLE kv (k TEXT PRIMARY KEY NOT NULL, v TEXT NOT NULL) WITHOUT ROWID")) {
        sqlite3_close(db);
        throw StoreError("cannot create an in-memory store");
    }
    return std::unique_ptr<KvStore>(new KvStore(db, true));
}

KvStore::~KvStore() { sqlite3_close(db_); }

std::optional<std::string> KvStore::get(std::string_view instance, std::string_view key) {
    if (!isValidStoreName(instance) || !isValidStoreName(key)) return std::nullopt;
    Statement stmt(db_, "SELECT v FROM kv WHERE k = ?1");
    stmt.bind(1, storedKey(instance, key));
    int rc = stmt.step();
    if (rc == SQLITE_ROW) return stmt.column(0);
    if (rc != SQLITE_DONE) log::devLog().append("storage: reading " + std::string(key) + " failed: " + errorText(db_));
    return std::nullopt;
}

void KvStore::set(std::string_view instance, std::string_view key, std::string_view value) {
    Statement stmt(db_, "INSERT INTO kv (k, v) VALUES (?1, ?2) ON CONFLICT (k) DO UPDATE SET v = excluded.v");
    stmt.bind(1, storedKey(instance, key));
    stmt.bind(2, value);
    if (stmt.step() != SQLITE_DONE) throw StoreError("Could not save " + std::string(key) + ": " + errorText(db_));
}

void KvStore::setAll(std::string_view instance, const std::vector<std::pair<std::string, std::string>>& values) {
    if (!exec(db_, "BEGIN IMMEDIATE")) throw StoreError("Could not save: " + errorText(db_));
    try {
        for (const auto& [key, value] : values) set(instance, key, value);
    } catch (...) {
        exec(db_, "ROLLBACK");
        throw;
    }
    if (!exec(db_, "COMMIT")) {
        std::string error = errorText(db_);
        exec(db_, "ROLLBACK");
        throw StoreError("Could not save: " + error);
    }
}

void KvStore::remove(std::string_view instance, std::string_view key) {
    Statement stmt(db_, "DELETE FROM kv WHERE k = ?1");
    stmt.bind(1, storedKey(instance, key));
    if (stmt.step() != SQLITE_DONE) throw StoreError("Could not remove " + std::string(key) + ": " + errorText(db_));
}

std::optional<std::string> KvStore::take(std::string_view instance, std::string_view key) {
    if (!isValidStoreName(instance) || !isValidStoreName(key)) return std::nullopt;
    Statement stmt(db_, "DELETE FROM kv WHERE k = ?1 RETURNING v");
    stmt.bind(1, storedKey(instance, key));
    int rc = stmt.step();
    if (rc != SQLITE_ROW) {
        if (rc != SQLITE_DONE) throw StoreError("Could not remove " + std::string(key) + ": " + errorText(db_));
        return std::nullopt;
    }
    std::string value = stmt.column(0);
    // Stepping to the end commits the delete.
    if (stmt.step() != SQLITE_DONE) throw StoreError("Could not remove " + std::string(key) + ": " + errorText(db_));
    return value;
}

void KvStore::clear(std::string_view instance) {
    // Keys of the instance sort between "<instance>\" and "<instance>]" (']' follows '\').
    std::string low = storedKey(instance, "");
    std::string high(instance);
    high += static_cast<char>(kSeparator + 1);
    Statement stmt(db_, "DELETE FROM kv WHERE k >= ?1 AND k < ?2");
    stmt.bind(1, low);
    stmt.bind(2, high);
    if (stmt.step() != SQLITE_DONE) throw StoreError("Could not clear storage: " + errorText(db_));
    // Sign-out clears the default instance: fold the WAL back so old pages do not linger in it.
    exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)");
}

namespace {

// The keys with the prefix sort from the prefix itself up to the prefix with its last byte raised by
// one (the instance separator keeps the bound inside the instance).
std::pair<std::string, std::string> prefixRange(std::string_view instance, std::string_view prefix) {
    std::string low = storedKey(instance, prefix);
    std::string high = low;
    while (static_cast<unsigned char>(high.back()) == 0xFF) high.pop_back();
    high.back() = static_cast<char>(static_cast<unsigned char>(high.back()) + 1);
    return {std::move(low), std::move(high)};
}

}  // namespace

void KvStore::removeAll(std::string_view instance, const std::vector<std::string>& keys) {
    if (keys.empty()) return;
    if (!exec(db_, "BEGIN IMMEDIATE")) throw StoreError("Could not remove: " + errorText(db_));
    try {
        for (const auto& key : keys) remove(instance, key);
    } catch (...) {
        exec(db_, "ROLLBACK");
        throw;
    }
    if (!exec(db_, "COMMIT")) {
        std::string error = errorText(db_);
        exec(db_, "ROLLBACK");
        throw StoreError("Could not remove: " + error);
    }
}

std::vector<std::pair<std::string, std::string>> KvStore::entries(std::string_view instance, std::string_view prefix) {
    std::vector<std::pair<std::string, std::string>> out;
    if (prefix.empty() || !isValidStoreName(instance) || !isValidStoreName(prefix)) return out;
    auto [low, high] = prefixRange(instance, prefix);
    Statement stmt(db_, "SELECT k, v FROM kv WHERE k >= ?1 AND k < ?2 ORDER BY k");
    stmt.bind(1, low);
    stmt.bind(2, high);
    int rc = 0;
    while ((rc = stmt.step()) == SQLITE_ROW) out.emplace_back(stmt.column(0).substr(instance.size() + 1), stmt.column(1));
    if (rc != SQLITE_DONE) {
        log::devLog().append("storage: reading " + std::string(prefix) + "* failed: " + errorText(db_));
        out.clear();
    }
    return out;
}

void KvStore::removePrefix(std::string_view instance, std::string_view prefix) {
    if (prefix.empty() || !isValidStoreName(instance) || !isValidStoreName(prefix)) return;
    auto [low, high] = prefixRange(instance, prefix);
    Statement stmt(db_, "DELETE FROM kv WHERE k >= ?1 AND k < ?2");
    stmt.bind(1, low);
    stmt.bind(2, high);
    if (stmt.step() != SQLITE_DONE) throw StoreError("Could not remove " + std::string(prefix) + ": " + errorText(db_));
}

}  // namespace quorvel::persistence
