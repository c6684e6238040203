/*
 * Keeps an in-memory SQLite FTS5 index of message text and answers searches over it. put flattens
 * each message into one body of searchable lines and replaces any earlier row for the same session
 * and message id; rows_ maps that pair to its row id and used_ holds the taken ids, both updated
 * with every write and rebuilt after a rollback. query turns the user's words into a prefix-match
 * expression, reads matches newest row first and groups them by session, each hit carrying its
 * first highlighted line and match ranges in UTF-16 units. begin and commit nest through a depth
 * counter.
 */
#include "search/message_index.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quorvel::search {

namespace json = boost::json;

namespace {

// FTS5 marks matches with these; they are taken out of indexed text first.
constexpr char kOpen = '\x01';
constexpr char kClose = '\x02';
// A sub-agent's run can be long; its first part is what a search needs.
constexpr std::size_t kMaxText = 32 * 1024;
// Bytes of context kept before the first match; the shown line is capped at five times this, 300
// bytes.
constexpr std::size_t kLineContext = 60;

// Adds `text` as a new line while the total stays within kMaxText: at 32767 bytes the separator
// brings it to 32768 and none of the text fits. Each byte in is one byte out.
void appendLine(std::string& out, std::string_view text) {
    if (text.empty() || out.size() >= kMaxText) return;
    if (!out.empty()) out += '\n';
    for (char c : text.substr(0, kMaxText - std::min(out.size(), kMaxText))) {
        // Control characters carry nothing searchable, and two of them are the match marks.
        unsigned char u = static_cast<unsigned char>(c);
        out += (u < 0x20 && c != '\n' && c != '\t') ? ' ' : c;
    }
}

void appendToolInput(std::string& out, const json::value& input) {
    const auto* object = input.if_object();
    if (!object) return;
    // Only these keys are read, in this order; values that are neither strings nor arrays are
    // skipped, as are non-string array parts.
    static constexpr std::string_view kFields[] = {"command", "file_path", "path", "notebook_path", "pattern", "url", "query", "description", "prompt"};
    for (std::string_view field : kFields) {
        auto it = object->find(field);
        if (it == object->end()) continue;
        if (const auto* s = it->value().if_string()) appendLine(out, *s);
        else if (const auto* list = it->value().if_array())  // commands given as argv
            for (const auto& part : *list)
                if (const auto* p = part.if_string()) appendLine(out, *p);
    }
}

void appendMessage(std::string& out, const messages::Message& m) {
    using Kind = messages::Message::Kind;
    // User messages are indexed by their display text when one is set; thinking text is left out
    // and an event adds nothing.
    switch (m.kind) {
        case Kind::UserText: appendLine(out, m.displayText ? *m.displayText : m.text); break;
        case Kind::AgentText:
            if (!m.isThinking) appendLine(out, m.text);
            break;
        case Kind::ToolCall:
            if (m.tool) {
                appendLine(out, m.tool->name);
                if (m.tool->description) appendLine(out, *m.tool->description);
                if (m.tool->input) appendToolInput(out, *m.tool->input);
            }
            // Children are flattened into the same body recursively, so a match inside a child is
            // a match of the call.
            for (const auto& child : m.children)
                if (child) appendMessage(out, *child);
            break;
        case Kind::AgentEvent: break;
    }
}

// Counts UTF-16 code units: continuation bytes count nothing and a four-byte lead counts a
// surrogate pair, so e, é and a four-byte character give 1 + 1 + 2 = 4.
std::uint32_t utf16Length(std::string_view utf8) {
    std::uint32_t n = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) == 0x80) continue;
        n += c >= 0xF0 ? 2 : 1;
    }
    return n;
}

// Cuts `text` to at most `max` bytes without splitting a UTF-8 sequence.
std::size_t boundaryBefore(std::string_view text, std::size_t at) {
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    // Steps back over continuation bytes; an `at` of 0, or at or past the end, comes back
    // unchanged.
    return at;
}

// The first marked line of a highlighted text, shortened, with its match spans.
Hit lineOf(std::string_view marked) {
    Hit hit;
    // With no mark the first line of the text is used; otherwise the line holding the first mark,
    // from after the newline before it up to the newline after it.
    std::size_t mark = marked.find(kOpen);
    std::size_t start = mark == std::string_view::npos ? 0 : marked.rfind('\n', mark);
    start = start == std::string_view::npos || mark == std::string_view::npos ? 0 : start + 1;
    std::size_t end = marked.find('\n', mark == std::string_view::npos ? 0 : mark);
    std::string_view line = marked.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Long lines keep some context before the first match.
    std::size_t first = line.find(kOpen);
    bool cut = false;
    // When the first mark lies more than 60 bytes in, the line starts 60 bytes before it, moved
    // back to a character boundary, and is shown after an ellipsis.
    if (first != std::string_view::npos && first > kLineContext) {
        line.remove_prefix(boundaryBefore(line, first - kLineContext));
        cut = true;
    }
    // At most 300 bytes are then kept: the test is 4 × 60 + 60, the cut 5 × 60, again moved back
    // to a boundary.
    if (line.size() > 4 * kLineContext + kLineContext) line = line.substr(0, boundaryBefore(line, 5 * kLineContext));
    if (cut) hit.line = "…";
    // Ranges count from the start of hit.line, so the ellipsis, one UTF-16 unit, shifts every
    // range by one.
    std::uint32_t offset = utf16Length(hit.line);
    std::uint32_t open = 0;
    bool inside = false;
    std::size_t run = 0;
    // Copies the text between marks and turns each open and close pair into a range over the
    // unmarked text: "ab\x01cd\x02e" gives "abcde" with range (2, 4). Empty matches add no range.
    for (std::size_t i = 0; i <= line.size(); ++i) {
        if (i < line.size() && line[i] != kOpen && line[i] != kClose) continue;
        std::string_view piece = line.substr(run, i - run);
        hit.line += piece;
        offset += utf16Length(piece);
        if (i == line.size()) break;
        if (line[i] == kOpen) {
            open = offset;
            inside = true;
        } else if (inside) {
            if (offset > open) hit.ranges.emplace_back(open, offset);
            inside = false;
        }
        run = i + 1;
    }
    if (inside && offset > open) hit.ranges.emplace_back(open, offset);  // the line was cut inside a match
    return hit;
}

// Every key of a session starts with the session id and a newline, the prefix removeSession
// erases.
std::string rowKey(std::string_view session, std::string_view message) {
    std::string key;
    key.reserve(session.size() + message.size() + 1);
    key.append(session).append(1, '\n').append(message);
    return key;
}

// DONE and ROW are normal results of a step; any other non-OK code throws with the connection's
// last error text.
void check(sqlite3* db, int rc, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(std::string("search index: ") + what + ": " + sqlite3_errmsg(db));
}

struct Stmt {
    sqlite3_stmt* s = nullptr;
    Stmt(sqlite3* db, const char* sql) { check(db, sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr), sql); }
    ~Stmt() { sqlite3_finalize(s); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    // SQLITE_STATIC makes SQLite read the caller's buffer in place, so the viewed text must stay
    // alive until the statement has been stepped.
    void text(int i, std::string_view v) { sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC); }
    std::string_view column(int i) {
        // The view points into SQLite's buffer and is valid only until the next step or reset of
        // this statement.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
        return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i))) : std::string_view();
    }
    void reset() {
        sqlite3_reset(s);
        // Sets every parameter back to NULL, so no earlier binding carries into the next use.
        sqlite3_clear_bindings(s);
    }
};

}  // namespace

struct MessageIndex::Statements {
    Stmt insert, remove, removeSession, clear, begin, commit, rollback, match;
    // highlight marks matches in column 3, body, with the two mark bytes lineOf looks for; rowid
    // DESC with the bound limit returns the newest rows first.
    explicit Statements(sqlite3* db)
        : insert(db, "INSERT INTO messages(rowid, session, message, created, body) VALUES (?, ?, ?, ?, ?)"),
          remove(db, "DELETE FROM messages WHERE rowid = ?"),
          removeSession(db, "DELETE FROM messages WHERE session = ?"),
          clear(db, "DELETE FROM messages"),
          begin(db, "BEGIN"),
          commit(db, "COMMIT"),
          rollback(db, "ROLLBACK"),
          match(db,
                "SELECT session, message, created, highlight(messages, 3, char(1), char(2)) FROM messages "
                "WHERE messages MATCH ? ORDER BY rowid DESC LIMIT ?") {}
};

std::string searchableText(const messages::Message& message) {
    std::string out;
    appendMessage(out, message);
    return out;
}

// Each whitespace-separated word becomes a quoted FTS5 string with a trailing * for prefix match,
// inner quotes doubled and control bytes dropped; FTS5 requires all space-joined words to match.
// say "hi becomes "say"* """hi"*.
std::string matchExpression(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
        std::size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r') ++i;
        if (i == start) break;
        std::string word;
        for (char c : text.substr(start, i - start)) {
            if (c == '"') word += "\"\"";
            else if (static_cast<unsigned char>(c) >= 0x20) word += c;
        }
        if (!out.empty()) out += ' ';
        out += '"' + word + "\"*";
    }
    return out;
}

MessageIndex::MessageIndex() {
    // NOMUTEX means the connection does no locking of its own, so only one thread at a time may
    // use it.
    if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        // SQLite can return a handle even when opening fails; closing it frees that.
        sqlite3_close(db_);
        throw std::runtime_error("search index: cannot open");
    }
    check(db_,
          sqlite3_exec(db_,
                       // Results are ordered by row id, never ranked, so no column sizes are kept;
                       // prefix indexes cost a fifth of the build and gained no measurable query time.
                       "CREATE VIRTUAL TABLE messages USING fts5(session UNINDEXED, message UNINDEXED, created UNINDEXED, body, "
                       "tokenize = 'unicode61 remove_diacritics 2', columnsize = 0)",
                       nullptr, nullptr, nullptr),
          "create");
    st_ = new Statements(db_);
}

MessageIndex::~MessageIndex() {
    // Statements are finalised before the connection closes, because sqlite3_close refuses while
    // statements remain.
    delete st_;
    sqlite3_close(db_);
}

void MessageIndex::begin() {
    // Only the outermost begin runs BEGIN; inner calls just count.
    if (depth_++ > 0) return;
    st_->begin.reset();
    check(db_, sqlite3_step(st_->begin.s), "begin");
}

void MessageIndex::commit() {
    if (--depth_ > 0) return;
    st_->commit.reset();
    check(db_, sqlite3_step(st_->commit.s), "commit");
}

void MessageIndex::rollback() {
    // An inner rollback only lowers the depth; the outermost one undoes the whole transaction.
    if (--depth_ > 0) return;
    st_->rollback.reset();
    sqlite3_step(st_->rollback.s);
    // What the rolled-back rows held is gone from the table; forget their ids too.
    rebuildRowMap();
}

// A known message's old row is deleted first, so an edit replaces it, and a message whose body is
// now empty ends with no row at all. Null entries are skipped.
void MessageIndex::put(std::string_view sessionId, const std::vector<const messages::Message*>& changed) {
    if (changed.empty()) return;
    inTransaction([&] {
        for (const auto* m : changed) {
            if (!m) continue;
            std::string key = rowKey(sessionId, m->id);
            if (auto it = rows_.find(key); it != rows_.end()) {
                st_->remove.reset();
                sqlite3_bind_int64(st_->remove.s, 1, it->second);
                check(db_, sqlite3_step(st_->remove.s), "remove");
                used_.erase(it->second);
                rows_.erase(it);
            }
            std::string body = searchableText(*m);
            if (body.empty()) continue;
            std::int64_t row = rowFor(m->createdAt);
            st_->insert.reset();
            sqlite3_bind_int64(st_->insert.s, 1, row);
            st_->insert.text(2, sessionId);
            st_->insert.text(3, m->id);
            sqlite3_bind_double(st_->insert.s, 4, m->createdAt);
            st_->insert.text(5, body);
            check(db_, sqlite3_step(st_->insert.s), "insert");
            rows_.emplace(std::move(key), row);
            used_.insert(row);
        }
    });
}

// Example: createdAt 1000.7 with sequence_ 5 gives 1000 × 1024 + 5 = 1024005. The clamp keeps
// 4.0e15 × 1024 + 1023 below the int64 maximum; NaN and infinities count as 0, and probing past a
// taken id can run into the next millisecond's ids.
std::int64_t MessageIndex::rowFor(double createdAt) {
    // Row ids follow the time a message was written, so the newest matches come
    // first without ranking every match; messages of the same millisecond take
    // the next free id.
    double ms = std::isfinite(createdAt) ? std::clamp(createdAt, 0.0, 4.0e15) : 0.0;
    // Spread within the millisecond, so many messages without a time do not probe in a line.
    std::int64_t row = static_cast<std::int64_t>(ms) * 1024 + static_cast<std::int64_t>(sequence_++ % 1024);
    while (used_.contains(row)) ++row;
    return row;
}

void MessageIndex::rebuildRowMap() {
    rows_.clear();
    used_.clear();
    Stmt all(db_, "SELECT rowid, session, message FROM messages");
    while (sqlite3_step(all.s) == SQLITE_ROW) {
        std::int64_t row = sqlite3_column_int64(all.s, 0);
        rows_.emplace(rowKey(all.column(1), all.column(2)), row);
        used_.insert(row);
    }
}

// The table rows and the map entries of the session go together, keeping rows_ and used_ in step
// with the table.
void MessageIndex::removeSession(std::string_view sessionId) {
    st_->removeSession.reset();
    st_->removeSession.text(1, sessionId);
    check(db_, sqlite3_step(st_->removeSession.s), "remove session");
    std::string prefix = rowKey(sessionId, "");
    std::erase_if(rows_, [&](const auto& entry) {
        if (!entry.first.starts_with(prefix)) return false;
        used_.erase(entry.second);
        return true;
    });
}

void MessageIndex::clear() {
    st_->clear.reset();
    check(db_, sqlite3_step(st_->clear.s), "clear");
    rows_.clear();
    used_.clear();
}

std::vector<SessionHits> MessageIndex::query(std::string_view text, std::size_t limit) {
    std::vector<SessionHits> out;
    std::string expression = matchExpression(text);
    // An empty or all-whitespace search, or a zero limit, returns nothing without touching SQLite.
    if (expression.empty() || limit == 0) return out;
    auto& q = st_->match;
    q.reset();
    q.text(1, expression);
    sqlite3_bind_int64(q.s, 2, static_cast<sqlite3_int64>(limit));
    std::unordered_map<std::string, std::size_t> group;
    int rc;
    while ((rc = sqlite3_step(q.s)) == SQLITE_ROW) {
        std::string session(q.column(0));
        // Groups appear in the order of each session's first returned row, which has the highest
        // row id.
        auto [it, fresh] = group.try_emplace(session, out.size());
        if (fresh) out.push_back({std::move(session), {}});
        Hit hit = lineOf(q.column(3));
        hit.messageId = std::string(q.column(1));
        hit.createdAt = sqlite3_column_double(q.s, 2);
        out[it->second].hits.push_back(std::move(hit));
    }
    // The loop stops on any result other than a row; an FTS5 syntax error or other failure throws
    // here.
    check(db_, rc, "query");
    for (auto& s : out)
        std::stable_sort(s.hits.begin(), s.hits.end(), [](const Hit& a, const Hit& b) { return a.createdAt > b.createdAt; });
    return out;
}

// A single part is returned as it is, with no limit applied. Otherwise every hit is ranked by
// createdAt, newest first with ties in part order, and only the first `limit` kept.
std::vector<SessionHits> mergeHits(std::vector<std::vector<SessionHits>> parts, std::size_t limit) {
    if (parts.size() == 1) return std::move(parts.front());
    struct Ref {
        double createdAt;
        SessionHits* group;
        Hit* hit;
    };
    std::vector<Ref> all;
    for (auto& part : parts)
        for (auto& group : part)
            for (auto& hit : group.hits) all.push_back({hit.createdAt, &group, &hit});
    std::stable_sort(all.begin(), all.end(), [](const Ref& a, const Ref& b) { return a.createdAt > b.createdAt; });
    if (all.size() > limit) all.resize(limit);
    std::vector<SessionHits> out;
    // Groups are keyed by their source group, so one session found in two parts yields two output
    // groups; its id is moved out on that group's first hit.
    std::unordered_map<const SessionHits*, std::size_t> slot;
    for (const Ref& ref : all) {
        auto [it, fresh] = slot.try_emplace(ref.group, out.size());
        if (fresh) out.push_back({std::move(ref.group->sessionId), {}});
        out[it->second].hits.push_back(std::move(*ref.hit));
    }
    return out;
}

}  // namespace quorvel::search
