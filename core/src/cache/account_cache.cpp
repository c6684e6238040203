/*
 * Keeps an encrypted SQLite cache of an account's session list, machine list and recent messages.
 * Writes are queued from any thread and applied in batches by one worker thread through its own
 * connection. Reads go through a separate read-only connection, which in WAL mode sees the last
 * committed state. Each value is sealed with XChaCha20-Poly1305 under a key derived from the
 * account secret, with its table, hashed ids and message seq as associated data. Rows are found by
 * keyed BLAKE2b hashes of the ids. A file that is damaged or belongs to another key is deleted and
 * recreated empty.
 */
#include "cache/account_cache.hpp"

#include "log/dev_log.hpp"

#include <boost/json.hpp>
#include <sodium.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <variant>

namespace quorvel::cache {

namespace {

void logLine(const std::string& line) { log::devLog().append("cache: " + line); }

using Bytes = std::vector<unsigned char>;

constexpr std::size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t kHash = 16;
constexpr std::string_view kCheckText = "quorvel account cache 1";

Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// What binds a sealed value to its place: table, hashed ids and, for a message, its number.
Bytes rowIdentity(std::string_view table, const Bytes& first, const Bytes& second = {}, std::int64_t seq = 0) {
    Bytes out = toBytes(table);
    out.push_back(0);
    out.insert(out.end(), first.begin(), first.end());
    out.push_back(0);
    out.insert(out.end(), second.begin(), second.end());
    // The parts are separated by zero bytes, and seq is appended as 8 little-endian bytes (seq 5
    // gives 05 00 00 00 00 00 00 00). Because this identity is the associated data, a value copied
    // to another table, id or seq fails to open.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(static_cast<std::uint64_t>(seq) >> (8 * i)));
    return out;
}

Bytes seal(const CacheKeys& keys, std::string_view plain, const Bytes& identity) {
    // The layout is nonce, then ciphertext, then tag. For example, 10 plain bytes seal to 24 + 10
    // + 16 = 50 bytes.
    Bytes out(kNonce + plain.size() + kTag);
    // Each seal draws a fresh random nonce, so sealing the same text twice gives different bytes.
    randombytes_buf(out.data(), kNonce);
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kNonce, &written,
                                               reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                               identity.data(), identity.size(), nullptr, out.data(), keys.seal.data());
    out.resize(kNonce + written);
    return out;
}

std::optional<std::string> openSealed(const CacheKeys& keys, const void* data, std::size_t size, const Bytes& identity) {
    // Anything shorter than a nonce plus a tag is rejected before decrypting. A wrong key, a
    // different identity or any changed byte makes decryption fail, which also gives nothing.
    if (!data || size < kNonce + kTag) return std::nullopt;
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string plain(size - kNonce - kTag, '\0');
    unsigned long long length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &length, nullptr,
                                                   bytes + kNonce, size - kNonce, identity.data(), identity.size(),
                                                   bytes, keys.seal.data()) != 0)
        return std::nullopt;
    plain.resize(length);
    return plain;
}

Bytes lookupHash(const CacheKeys& keys, std::string_view id) {
    Bytes out(kHash);
    // The hash is keyed with the lookup key and 16 bytes long. The same id always maps to the same
    // row key for this account, and to a different one under another account's keys.
    crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(id.data()), id.size(),
                       keys.lookup.data(), keys.lookup.size());
    return out;
}

class Statement {
public:
    Statement(sqlite3* db, const char* sql) {
        // A failed prepare leaves stmt_ null. `step` then reports SQLITE_ERROR, so callers must
        // check ok() or the step result.
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool ok() const { return stmt_ != nullptr; }
    void bind(int index, const Bytes& blob) {
        // SQLITE_TRANSIENT makes SQLite copy the blob, so temporaries such as the result of `seal`
        // can be bound directly.
        sqlite3_bind_blob(stmt_, index, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    }
    void bind(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
    int step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
    void reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    Bytes blob(int index) {
        const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, index));
        return data ? Bytes(data, data + sqlite3_column_bytes(stmt_, index)) : Bytes();
    }
    std::int64_t integer(int index) { return sqlite3_column_int64(stmt_, index); }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS lists(name TEXT PRIMARY KEY, present INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS sessions(id BLOB PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS machines(id BLOB PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS messages(session BLOB NOT NULL, id BLOB NOT NULL, seq INTEGER NOT NULL,"
    " value BLOB NOT NULL, PRIMARY KEY(session, id)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS messages_by_seq ON messages(session, seq);";

// Creates the file private before SQLite sees it; SQLite gives its WAL and
// shared-memory files the database file's mode.
bool prepareFile(const std::string& path) {
    // O_NOFOLLOW refuses a symbolic link at the path. The mode given to open applies only when the
    // file is created, so fchmod also narrows a file that already existed.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    ::fchmod(fd, 0600);
    ::close(fd);
    return true;
}

void removeFiles(const std::string& path) {
    std::error_code ec;
    // Removes the database together with its WAL, shared-memory and rollback-journal files. Errors
    // are ignored, so a missing file is fine.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(path + suffix, ec);
}

struct PutList {
    std::string table;
    std::shared_ptr<const json::array> items;
    std::optional<std::uint64_t> asOf;  // none: as new as its place in the queue
};
struct ChangeItem {
    std::string table;
    ItemChange change;
};
struct PutMessages {
    std::string sessionId;
    std::vector<crypto::ServerMessage> records;
};
struct RemoveSession {
    std::string sessionId;
    std::uint64_t number = 0;  // its place in the queue
};
struct Barrier {
    std::shared_ptr<std::promise<void>> done;
};
using Op = std::variant<PutList, PutMessages, RemoveSession, ChangeItem, Barrier>;

// The id a list item is stored under: its own "id" field.
std::optional<std::string> itemId(const json::value& item) {
    const auto* object = item.if_object();
    const auto* id = object ? object->if_contains("id") : nullptr;
    if (!id || !id->is_string() || id->as_string().empty()) return std::nullopt;
    return std::string(id->as_string());
}

// Accepts any JSON number form; a double is truncated toward zero.
std::optional<std::int64_t> integerOf(const json::value* value) {
    if (!value) return std::nullopt;
    if (value->is_int64()) return value->as_int64();
    if (value->is_uint64()) return static_cast<std::int64_t>(value->as_uint64());
    if (value->is_double()) return static_cast<std::int64_t>(value->as_double());
    return std::nullopt;
}

// A field's version as an item holds it; nothing when it has none.
std::optional<std::int64_t> versionOf(const json::object& item, const std::string& field) {
    return integerOf(item.if_contains(field + "Version"));
}

// Puts the fields newer than the item's own into it, as the relay's list would
// show them; true when anything moved.
bool applyFields(json::object& item, const std::vector<ItemChange::Field>& fields, std::int64_t seq,
                 std::int64_t updatedAt) {
    bool changed = false;
    for (const auto& field : fields) {
        // A field is skipped when the item already holds that version or a newer one. With
        // "nameVersion": 4 in the item, a change to name at version 3 or 4 is skipped, and one at
        // version 5 is applied.
        if (const auto stored = versionOf(item, field.name); stored && *stored >= field.version) continue;
        item[field.name] = json::value(field.value);
        item[field.name + "Version"] = field.version;
        changed = true;
    }
    if (!changed) return false;
    // seq and updatedAt only move forward, and only when some field changed. A missing value
    // counts as 0.
    for (auto [key, value] : {std::pair<const char*, std::int64_t>{"seq", seq}, {"updatedAt", updatedAt}})
        if (integerOf(item.if_contains(key)).value_or(0) < value) item[key] = value;
    return true;
}

}  // namespace

CacheKeys deriveCacheKeys(const std::array<unsigned char, 32>& accountSecret) {
    static_assert(crypto_kdf_KEYBYTES == 32);
    CacheKeys keys;
    // Two separate subkeys come from one secret, with subkey ids 1 and 2 under the same context.
    // The sealing key and the lookup key therefore differ.
    crypto_kdf_derive_from_key(keys.seal.data(), keys.seal.size(), 1, "qvcache_", accountSecret.data());
    crypto_kdf_derive_from_key(keys.lookup.data(), keys.lookup.size(), 2, "qvcache_", accountSecret.data());
    return keys;
}

std::string cachePath(const std::string& dataDirectory) { return dataDirectory + "/cache.sqlite3"; }

void removeCacheFiles(const std::string& dataDirectory) { removeFiles(cachePath(dataDirectory)); }

json::object serverMessageToJson(const crypto::ServerMessage& m) {
    json::object out{{"id", m.id}, {"seq", m.seq}, {"content", m.content}, {"createdAt", m.createdAt}};
    if (m.localId) out["localId"] = *m.localId;
    return out;
}

std::optional<crypto::ServerMessage> serverMessageFromJson(const json::value& value) {
    const auto* o = value.if_object();
    if (!o) return std::nullopt;
    const auto* id = o->if_contains("id");
    const auto* seq = o->if_contains("seq");
    const auto* content = o->if_contains("content");
    const auto* createdAt = o->if_contains("createdAt");
    // seq and createdAt must be int64; content can be any JSON value. A localId that is not a
    // string is ignored.
    if (!id || !id->is_string() || !seq || !seq->is_int64() || !content || !createdAt || !createdAt->is_int64())
        return std::nullopt;
    crypto::ServerMessage m;
    m.id = std::string(id->as_string());
    m.seq = seq->as_int64();
    m.content = *content;
    m.createdAt = createdAt->as_int64();
    if (const auto* local = o->if_contains("localId"); local && local->is_string()) m.localId = std::string(local->as_string());
    return m;
}

struct AccountCache::Impl {
    Options options;
    std::mutex dbMutex;  // the worker's connection: its transactions, and rare repairs from the loop
    sqlite3* db = nullptr;
    // The loop reads through a connection of its own: in WAL mode it sees the last
    // committed state while the worker writes, so a long list write never holds it.
    std::mutex readerMutex;
    sqlite3* reader = nullptr;
    std::uint64_t readerGeneration = 0;     // under `readerMutex`
    std::atomic<std::uint64_t> generation{0};  // bumped whenever the worker's file is opened or closed
    std::atomic<bool> dbOpen{false};

    // The worker's own memory of live changes, so that a list asked for before
    // them (and written after them) does not undo them: the newest version of
    // each changed field until a list holds it, and the sessions removed (with
    // their place in the queue) until a list asked for after that is written.
    struct Live {
        std::int64_t seq = 0;
        std::int64_t updatedAt = 0;
        std::vector<ItemChange::Field> fields;
    };
    // Keyed by the hashed id as text (GCC 12 misreads byte-vector keys at -O3).
    std::map<std::string, Live> liveSessions, liveMachines;
    std::map<std::string, std::uint64_t> removedSessions;
    static std::string keyOf(const Bytes& id) { return std::string(id.begin(), id.end()); }

    std::mutex queueMutex;
    std::condition_variable wake;
    std::deque<Op> queue;
    std::uint64_t queued = 0;  // ops ever queued: the marks
    bool stopping = false;
    std::thread worker;

    // The worker keeps taking batches until the queue is empty, so ops already queued are still
    // written before the join. It must be joined before the connections it uses are closed.
    ~Impl() {
        {
            std::lock_guard lock(queueMutex);
            stopping = true;
        }
        wake.notify_all();
        if (worker.joinable()) worker.join();
        if (reader) sqlite3_close_v2(reader);
        if (db) sqlite3_close_v2(db);
    }

    // Bumping the generation makes ensureReader drop the loop's connection on its next read.
    void close() {
        if (db) sqlite3_close_v2(db);
        db = nullptr;
        dbOpen = false;
        ++generation;
    }

    bool tryOpen(bool& wrongKey) {
        if (!tryOpenFile(wrongKey)) return false;
        dbOpen = true;
        ++generation;
        return true;
    }

    // Under `readerMutex`: the loop's connection, opened again after the file changed.
    bool ensureReader() {
        const std::uint64_t current = generation.load();
        // The reader is reused only while no open or close has happened since it was opened; after
        // a rebuild the generation differs and it is reopened.
        if (reader && readerGeneration == current) return true;
        if (reader) sqlite3_close_v2(reader);
        reader = nullptr;
        // With no open file, reads return nothing, and no connection is opened on a path that may
        // have been deleted.
        if (!dbOpen.load()) return false;
        if (sqlite3_open_v2(options.path.c_str(), &reader, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
            sqlite3_close_v2(reader);
            reader = nullptr;
            return false;
        }
        // A reader waits only while the log is being recovered or checkpointed in full; never long.
        sqlite3_busy_timeout(reader, 100);
        readerGeneration = current;
        return true;
    }

    // A read failed: a damaged file goes (under the worker's lock); anything else is logged and the read is empty.
    void readFailed() {
        // Extended result codes are reduced to their primary code; for example,
        // SQLITE_CORRUPT_VTAB (267) becomes SQLITE_CORRUPT (11). The caller holds readerMutex, and
        // dbMutex is taken after it, in the same order as in readList.
        const int code = sqlite3_errcode(reader) & 0xff;
        const std::string message = sqlite3_errmsg(reader);
        if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) {
            std::lock_guard lock(dbMutex);
            rebuild("reading failed");
        } else {
            logLine("a read failed: " + message);
        }
    }

    // Opens the file and checks it belongs to this key; false: it must go.
    bool tryOpenFile(bool& wrongKey) {
        wrongKey = false;
        if (!prepareFile(options.path)) return false;
        if (sqlite3_open_v2(options.path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
            return false;
        // The worker's connection waits up to 2 seconds for locks; the loop's reader waits only
        // 100 ms.
        sqlite3_busy_timeout(db, 2000);
        // secure_delete overwrites deleted content, and WAL lets the reader see committed data
        // while the worker writes. The schema statements only create what is missing.
        if (!exec(db, "PRAGMA secure_delete=ON") || !exec(db, "PRAGMA journal_mode=WAL") ||
            !exec(db, "PRAGMA synchronous=NORMAL") || !exec(db, kSchema))
            return false;
        // The check row holds a known text sealed under this key. If it fails to open, the file
        // was written under another key.
        const Bytes identity = rowIdentity("meta", toBytes("check"));
        Statement read(db, "SELECT value FROM meta WHERE name='check'");
        if (!read.ok()) return false;
        const int rc = read.step();
        if (rc == SQLITE_ROW) {
            const Bytes value = read.blob(0);
            if (openSealed(options.keys, value.data(), value.size(), identity) != kCheckText) {
                wrongKey = true;
                return false;
            }
            return true;
        }
        // Any other step result is an error. A file with no check row yet gets one now, sealed
        // under the current key.
        if (rc != SQLITE_DONE) return false;
        Statement write(db, "INSERT INTO meta(name, value) VALUES('check', ?1)");
        write.bind(1, seal(options.keys, kCheckText, identity));
        return write.ok() && write.step() == SQLITE_DONE;
    }

    void openOrRebuild() {
        // startEmpty deletes any existing file before the first open attempt.
        if (options.startEmpty) removeFiles(options.path);
        bool wrongKey = false;
        if (tryOpen(wrongKey)) return;
        // A failed open can leave the connection open, so it is closed before the files are
        // removed.
        close();
        logLine(wrongKey ? "the cache belongs to another key; discarded" : "the cache could not be read; discarded");
        removeFiles(options.path);
        // The second attempt is on a fresh file. If it also fails, db stays null: writes are
        // dropped and reads return nothing.
        if (tryOpen(wrongKey)) return;
        close();
        logLine("the cache could not be created; running without it");
    }

    // Something failed inside the file: it goes, and an empty one takes its place.
    void rebuild(const char* what) {
        // The caller holds dbMutex. Every cached row is lost, and an empty file with a new check
        // row takes its place.
        logLine(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "no file") + "; the cache is rebuilt");
        close();
        removeFiles(options.path);
        bool wrongKey = false;
        if (!tryOpen(wrongKey)) close();
    }

    void enqueue(Op op) {
        {
            std::lock_guard lock(queueMutex);
            // After stopping, new ops are dropped without notice.
            if (stopping) return;
            ++queued;
            // queued counts ops. A removal records its own number, and a list without asOf takes
            // its own number. If a removal is numbered 7, a list with asOf 5 leaves that session
            // out, and a list with asOf 8 keeps it.
            if (auto* removal = std::get_if<RemoveSession>(&op)) removal->number = queued;
            if (auto* list = std::get_if<PutList>(&op); list && !list->asOf) list->asOf = queued;
            queue.push_back(std::move(op));
        }
        wake.notify_all();
    }

    // Unlike destruction, pending ops are cleared first, so nothing more is written. Both
    // connections are then closed before the files go. Later enqueue and flush calls return at
    // once because stopping stays set.
    void discard() {
        {
            std::lock_guard lock(queueMutex);
            stopping = true;
            queue.clear();
        }
        wake.notify_all();
        if (worker.joinable()) worker.join();
        {
            std::lock_guard lock(dbMutex);
            close();
        }
        {
            std::lock_guard lock(readerMutex);
            if (reader) sqlite3_close_v2(reader);
            reader = nullptr;
        }
        removeFiles(options.path);
    }

    void run() {
        for (;;) {
            std::deque<Op> batch;
            {
                std::unique_lock lock(queueMutex);
                // Sleeps until work or a stop request arrives; an empty queue with stopping set
                // ends the thread.
                wake.wait(lock, [&] { return stopping || !queue.empty(); });
                if (queue.empty() && stopping) return;
                // Wait for company, unless asked to finish or a barrier waits.
                const auto until = std::chrono::steady_clock::now() + options.batchDelay;
                auto hasBarrier = [&] {
                    for (const auto& op : queue)
                        if (std::holds_alternative<Barrier>(op)) return true;
                    return false;
                };
                // A batch gathers for up to batchDelay. It ends early at 256 ops, on a barrier or
                // on stopping, so a flush does not wait out the delay.
                wake.wait_until(lock, until, [&] { return stopping || hasBarrier() || queue.size() >= 256; });
                // Takes the whole queue, which may be more than 256 ops if they arrived together.
                batch.swap(queue);
            }
            // Writing happens outside queueMutex, so threads that enqueue never wait on SQLite.
            write(batch);
        }
    }

    // Sealed rows are made outside the connection's lock; the transaction is
    // short and applies the steps in the order they were queued.
    struct Row {
        Bytes id;
        std::int64_t seq = 0;
        Bytes value;
    };
    struct Step {
        enum class Kind { List, Messages, Remove, Change } kind = Kind::List;
        std::string table;  // of a list and a change
        Bytes session;      // of messages and a removal; the item of a change
        std::vector<Row> rows;
        std::optional<ItemChange> change;
    };
    struct Prepared {
        std::vector<Step> steps;
        std::vector<std::shared_ptr<std::promise<void>>> barriers;
    };

    // Runs on the worker without dbMutex, so hashing and sealing stay outside the transaction. The
    // live and removed records are updated in queue order, so each list sees only the changes and
    // removals queued before it. Barriers add no step; they are collected so that they can be
    // fulfilled after the write.
    Prepared prepare(std::deque<Op>& batch) {
        Prepared p;
        for (auto& op : batch) {
            Step step;
            if (auto* list = std::get_if<PutList>(&op)) {
                step.kind = Step::Kind::List;
                step.table = list->table;
                prepareList(*list, step.rows);
            } else if (auto* change = std::get_if<ChangeItem>(&op)) {
                step.kind = Step::Kind::Change;
                step.table = change->table;
                step.session = lookupHash(options.keys, change->change.id);
                // Remembering the change protects it from a list that was asked for earlier but is
                // written later. Such a list would otherwise overwrite the field with an older
                // value.
                remember(change->table == "sessions" ? liveSessions : liveMachines, keyOf(step.session),
                         change->change);
                step.change = std::move(change->change);
            } else if (auto* put = std::get_if<PutMessages>(&op)) {
                step.kind = Step::Kind::Messages;
                step.session = lookupHash(options.keys, put->sessionId);
                for (const auto& m : put->records) {
                    Row row;
                    row.id = lookupHash(options.keys, m.id);
                    row.seq = m.seq;
                    row.value = seal(options.keys, json::serialize(serverMessageToJson(m)),
                                     rowIdentity("messages", step.session, row.id, m.seq));
                    step.rows.push_back(std::move(row));
                }
            } else if (auto* removed = std::get_if<RemoveSession>(&op)) {
                step.kind = Step::Kind::Remove;
                step.session = lookupHash(options.keys, removed->sessionId);
                // A removed session's pending field changes are forgotten. Its queue number is
                // kept, so a list asked for before the removal leaves that session out.
                liveSessions.erase(keyOf(step.session));
                removedSessions.insert_or_assign(keyOf(step.session), removed->number);
            } else if (auto* barrier = std::get_if<Barrier>(&op)) {
                p.barriers.push_back(barrier->done);
                continue;
            }
            p.steps.push_back(std::move(step));
        }
        return p;
    }

    // Merges by field. For each name the highest version wins, and seq and updatedAt keep their
    // maxima. For example, name at v3 followed by name at v2 keeps v3.
    static void remember(std::map<std::string, Live>& live, const std::string& id, const ItemChange& change) {
        auto& entry = live[id];
        entry.seq = std::max(entry.seq, change.seq);
        entry.updatedAt = std::max(entry.updatedAt, change.updatedAt);
        for (const auto& field : change.fields) {
            auto it = std::find_if(entry.fields.begin(), entry.fields.end(),
                                   [&](const auto& f) { return f.name == field.name; });
            if (it == entry.fields.end())
                entry.fields.push_back(field);
            else if (it->version < field.version)
                *it = field;
        }
    }

    // Seals a full list's items, with what live changes it does not hold yet.
    void prepareList(const PutList& list, std::vector<Row>& rows) {
        const bool sessions = list.table == "sessions";
        auto& live = sessions ? liveSessions : liveMachines;
        rows.reserve(list.items->size());
        for (const auto& item : *list.items) {
            auto id = itemId(item);
            if (!id) continue;
            Row row;
            row.id = lookupHash(options.keys, *id);
            const auto key = keyOf(row.id);
            if (sessions && !removedSessions.empty()) {
                auto removed = removedSessions.find(key);
                // The removal was queued after this list was asked for, so the session the list
                // still names is dropped.
                if (removed != removedSessions.end() && removed->second > *list.asOf) continue;  // asked for before
            }
            std::string plain;
            // The lookup is skipped when no live changes are pending.
            if (auto it = live.empty() ? live.end() : live.find(key); it == live.end()) {
                plain = json::serialize(item);
            } else {
                json::object patched(item.as_object(), json::storage_ptr());
                auto& fields = it->second.fields;
                // Fields that the list already holds at that version or newer are forgotten; the
                // rest are applied to a copy of the item. Once none remain, the item's entry goes.
                std::erase_if(fields, [&](const auto& f) {
                    const auto listed = versionOf(patched, f.name);
                    return listed && *listed >= f.version;
                });
                applyFields(patched, fields, it->second.seq, it->second.updatedAt);
                if (fields.empty()) live.erase(it);
                plain = json::serialize(patched);
            }
            row.value = seal(options.keys, plain, rowIdentity(list.table, row.id));
            rows.push_back(std::move(row));
        }
        // Removals numbered at or before this list's asOf are forgotten, since this list was asked
        // for after them.
        if (sessions) std::erase_if(removedSessions, [&](const auto& r) { return r.second <= *list.asOf; });
    }

    bool writeChange(const Step& step) {
        Statement read(db, ("SELECT value FROM " + step.table + " WHERE id=?1").c_str());
        if (!read.ok()) return false;
        read.bind(1, step.session);
        const int rc = read.step();
        // An item that is not stored yet needs no write here.
        if (rc == SQLITE_DONE) return true;  // not listed yet: the list brings it, and the change with it
        if (rc != SQLITE_ROW) return false;
        const Bytes identity = rowIdentity(step.table, step.session);
        const Bytes sealed = read.blob(0);
        const auto plain = openSealed(options.keys, sealed.data(), sealed.size(), identity);
        boost::system::error_code ec;
        auto item = plain ? json::parse(*plain, ec) : json::value();
        // A row that does not open or parse is left for readList to drop.
        if (!plain || ec || !item.is_object()) return true;  // reading drops it
        const auto& c = *step.change;
        // A change holding nothing newer than the stored item leaves the row untouched.
        if (!applyFields(item.as_object(), c.fields, c.seq, c.updatedAt)) return true;
        Statement update(db, ("UPDATE " + step.table + " SET value=?2 WHERE id=?1").c_str());
        if (!update.ok()) return false;
        update.bind(1, step.session);
        update.bind(2, seal(options.keys, json::serialize(item), identity));
        return update.step() == SQLITE_DONE;
    }

    bool writeList(const std::string& name, const std::vector<Row>& rows) {
        // A list replaces the whole table, so items missing from the new list disappear.
        if (!exec(db, ("DELETE FROM " + name).c_str())) return false;
        Statement insert(db, ("INSERT OR REPLACE INTO " + name + "(id, value) VALUES(?1, ?2)").c_str());
        if (!insert.ok()) return false;
        for (const auto& row : rows) {
            insert.bind(1, row.id);
            insert.bind(2, row.value);
            if (insert.step() != SQLITE_DONE) return false;
            insert.reset();
        }
        // Records that this list has been written, so readList can tell an empty list from one
        // that was never cached.
        Statement present(db, ("INSERT OR REPLACE INTO lists(name, present) VALUES('" + name + "', 1)").c_str());
        if (!present.ok() || present.step() != SQLITE_DONE) return false;
        // The messages of sessions the list no longer names go with them.
        return name != "sessions" || exec(db, "DELETE FROM messages WHERE session NOT IN (SELECT id FROM sessions)");
    }

    bool writeMessages(const Step& step) {
        Statement insert(db, "INSERT OR REPLACE INTO messages(session, id, seq, value) VALUES(?1, ?2, ?3, ?4)");
        if (!insert.ok()) return false;
        for (const auto& row : step.rows) {
            insert.bind(1, step.session);
            insert.bind(2, row.id);
            insert.bind(3, row.seq);
            insert.bind(4, row.value);
            if (insert.step() != SQLITE_DONE) return false;
            insert.reset();
        }
        // Keeps the messagesPerSession newest messages by seq. OFFSET n-1 finds the n-th newest
        // seq, and everything older goes. With 100 and seqs 1 to 150, the 100th newest is 51, so 1
        // to 50 are deleted. With fewer rows the subquery is NULL and nothing is deleted.
        Statement trim(db,
                       "DELETE FROM messages WHERE session=?1 AND seq < (SELECT seq FROM messages WHERE session=?1 "
                       "ORDER BY seq DESC LIMIT 1 OFFSET ?2)");
        trim.bind(1, step.session);
        trim.bind(2, static_cast<std::int64_t>(options.messagesPerSession) - 1);
        return trim.ok() && trim.step() == SQLITE_DONE;
    }

    bool removeSession(const Step& step) {
        Statement sessions(db, "DELETE FROM sessions WHERE id=?1");
        Statement messages(db, "DELETE FROM messages WHERE session=?1");
        sessions.bind(1, step.session);
        messages.bind(1, step.session);
        // Deletes the session's row and all its messages in the same transaction.
        return sessions.ok() && messages.ok() && sessions.step() == SQLITE_DONE && messages.step() == SQLITE_DONE;
    }

    bool writeAll(const Prepared& p) {
        if (p.steps.empty()) return true;
        // BEGIN IMMEDIATE takes the write lock up front. The whole batch then commits or rolls
        // back together, so a failed step leaves none of the batch written.
        if (!exec(db, "BEGIN IMMEDIATE")) return false;
        bool ok = true;
        for (const auto& step : p.steps) {
            switch (step.kind) {
                case Step::Kind::List: ok = writeList(step.table, step.rows); break;
                case Step::Kind::Messages: ok = writeMessages(step); break;
                case Step::Kind::Remove: ok = removeSession(step); break;
                case Step::Kind::Change: ok = writeChange(step); break;
            }
            if (!ok) break;
        }
        if (ok && exec(db, "COMMIT")) return true;
        exec(db, "ROLLBACK");
        return false;
    }

    void write(std::deque<Op>& batch) {
        Prepared p = prepare(batch);
        {
            std::lock_guard lock(dbMutex);
            // With no open file, the batch is dropped, but its barriers are still fulfilled below.
            if (db && !writeAll(p)) {
                const int code = sqlite3_errcode(db) & 0xff;
                if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB)
                    rebuild("a write found the file damaged");
                else
                    logLine(std::string("a write failed: ") + sqlite3_errmsg(db));
            }
        }
        // Barriers are fulfilled after the lock is released, whether or not the write succeeded,
        // so a waiting flush returns either way.
        for (auto& done : p.barriers) done->set_value();
    }

    // Reads one list; a row that does not open is deleted (the next list replaces it anyway).
    std::optional<json::array> readList(const char* table) {
        std::lock_guard readLock(readerMutex);
        if (!ensureReader()) return std::nullopt;
        const std::string name(table);
        // No row here means the list was never written, so the result is nothing rather than an
        // empty array.
        Statement present(reader, ("SELECT present FROM lists WHERE name='" + name + "'").c_str());
        const int rc = present.step();
        if (rc != SQLITE_ROW) {
            if (rc != SQLITE_DONE) readFailed();
            return std::nullopt;
        }
        Statement read(reader, ("SELECT id, value FROM " + name).c_str());
        json::array out;
        std::vector<Bytes> bad;
        int step = SQLITE_DONE;
        while ((step = read.step()) == SQLITE_ROW) {
            Bytes id = read.blob(0);
            Bytes value = read.blob(1);
            auto plain = openSealed(options.keys, value.data(), value.size(), rowIdentity(name, id));
            boost::system::error_code ec;
            auto item = plain ? json::parse(*plain, ec) : json::value();
            const auto parsedId = plain && !ec ? itemId(item) : std::nullopt;
            // A row is kept only if it opens under its own identity, parses, and its item id
            // hashes back to the row's key; otherwise it is marked for deletion.
            if (!parsedId || lookupHash(options.keys, *parsedId) != id) {
                bad.push_back(std::move(id));
                continue;
            }
            out.push_back(std::move(item));
        }
        if (step != SQLITE_DONE) {
            readFailed();
            return std::nullopt;
        }
        if (!bad.empty()) {
            logLine(std::to_string(bad.size()) + " cached " + name + " did not open; dropped");
            // The reader is read-only, so bad rows are deleted through the worker's connection
            // under dbMutex, taken after readerMutex. The step results are ignored.
            std::lock_guard lock(dbMutex);
            if (!db) return out;
            Statement remove(db, ("DELETE FROM " + name + " WHERE id=?1").c_str());
            for (const auto& id : bad) {
                remove.bind(1, id);
                remove.step();
                remove.reset();
            }
        }
        return out;
    }

    std::vector<crypto::ServerMessage> readMessages(const std::string& sessionId) {
        std::lock_guard readLock(readerMutex);
        std::vector<crypto::ServerMessage> out;
        if (!ensureReader()) return out;
        const Bytes session = lookupHash(options.keys, sessionId);
        Statement read(reader, "SELECT id, seq, value FROM messages WHERE session=?1 ORDER BY seq");
        read.bind(1, session);
        std::vector<Bytes> bad;
        int step = SQLITE_DONE;
        while ((step = read.step()) == SQLITE_ROW) {
            Bytes id = read.blob(0);
            const auto seq = read.integer(1);
            Bytes value = read.blob(2);
            auto plain = openSealed(options.keys, value.data(), value.size(), rowIdentity("messages", session, id, seq));
            boost::system::error_code ec;
            auto parsed = plain ? json::parse(*plain, ec) : json::value();
            auto m = plain && !ec ? serverMessageFromJson(parsed) : std::nullopt;
            // A message must also carry the same seq as its row, and its id must hash to the row's
            // key.
            if (!m || m->seq != seq || lookupHash(options.keys, m->id) != id) {
                bad.push_back(std::move(id));
                continue;
            }
            out.push_back(std::move(*m));
        }
        if (step != SQLITE_DONE) {
            readFailed();
            return {};
        }
        if (!bad.empty()) {
            logLine(std::to_string(bad.size()) + " cached messages did not open; dropped");
            std::lock_guard lock(dbMutex);
            if (!db) return out;
            Statement remove(db, "DELETE FROM messages WHERE session=?1 AND id=?2");
            for (const auto& id : bad) {
                remove.bind(1, session);
                remove.bind(2, id);
                remove.step();
                remove.reset();
            }
        }
        return out;
    }
};

// Opens or rebuilds the file on the caller's thread before the worker starts, so usable() is
// settled when this returns. The worker gets a raw pointer, and Impl outlives the thread because
// ~Impl joins it.
std::shared_ptr<AccountCache> AccountCache::open(Options options) {
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    impl->openOrRebuild();
    auto* raw = impl.get();
    impl->worker = std::thread([raw] { raw->run(); });
    return std::shared_ptr<AccountCache>(new AccountCache(std::move(impl)));
}

AccountCache::AccountCache(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AccountCache::~AccountCache() = default;

bool AccountCache::usable() const { return impl_->dbOpen.load(); }

std::optional<json::array> AccountCache::sessions() { return impl_->readList("sessions"); }
std::optional<json::array> AccountCache::machines() { return impl_->readList("machines"); }
std::vector<crypto::ServerMessage> AccountCache::messages(const std::string& sessionId) {
    return impl_->readMessages(sessionId);
}

void AccountCache::putSessions(std::shared_ptr<const json::array> items, std::optional<std::uint64_t> asOf) {
    // A null item pointer is ignored. An asOf taken earlier from mark() dates the list to that
    // point in the queue.
    if (items) impl_->enqueue(PutList{"sessions", std::move(items), asOf});
}
void AccountCache::putMachines(std::shared_ptr<const json::array> items) {
    if (items) impl_->enqueue(PutList{"machines", std::move(items), std::nullopt});
}
// The count of ops queued so far. Passed later as asOf, it lets removals queued after this point
// win over that list.
std::uint64_t AccountCache::mark() const {
    std::lock_guard lock(impl_->queueMutex);
    return impl_->queued;
}
void AccountCache::putSessions(json::array items) {
    putSessions(std::make_shared<const json::array>(std::move(items)));
}
void AccountCache::putMachines(json::array items) {
    putMachines(std::make_shared<const json::array>(std::move(items)));
}
void AccountCache::changeSession(ItemChange change) { impl_->enqueue(ChangeItem{"sessions", std::move(change)}); }
void AccountCache::changeMachine(ItemChange change) { impl_->enqueue(ChangeItem{"machines", std::move(change)}); }
void AccountCache::putMessages(const std::string& sessionId, std::vector<crypto::ServerMessage> records) {
    // An empty batch of records is not queued.
    if (records.empty()) return;
    impl_->enqueue(PutMessages{sessionId, std::move(records)});
}
void AccountCache::removeSession(const std::string& sessionId) { impl_->enqueue(RemoveSession{sessionId, 0}); }

// Blocks until everything queued before it has been written or dropped. It returns at once once
// stopping is set. The barrier goes straight onto the queue, so it does not advance the marks.
void AccountCache::flush() {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    {
        std::lock_guard lock(impl_->queueMutex);
        if (impl_->stopping) return;
        impl_->queue.push_back(Barrier{done});
    }
    impl_->wake.notify_all();
    future.wait();
}

void AccountCache::discard() { impl_->discard(); }

}  // namespace quorvel::cache
