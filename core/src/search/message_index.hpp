// A full-text index of the conversations this device has decrypted, for finding
// what an agent said in any session. It lives in an in-memory SQLite database
// (FTS5): the texts are in clear here, so they never go to disk.
//
// What is indexed of a message: the user's text, the agent's text (not its
// thinking), a tool call's name, description, command, paths, patterns and
// addresses, and the same of a sub-agent's messages under the tool call that
// started it. One document per message, replaced whenever the message changes.
#pragma once

#include "messages/reducer.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace quorvel::search {

struct Hit {
    std::string messageId;
    double createdAt = 0;
    // The first line of the message that matches, shortened around the match.
    std::string line;
    // Matched spans of `line` as [start, end) in UTF-16 code units, as the page counts.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
};

struct SessionHits {
    std::string sessionId;
    std::vector<Hit> hits;  // newest first
};

// The searchable text of one message; empty when there is nothing to find in it.
std::string searchableText(const messages::Message& message);

// The user's words as an FTS5 query that matches every word as a prefix. Query
// syntax in the input is never interpreted (each word is quoted); empty when the
// input has no word.
std::string matchExpression(std::string_view text);

// The answers of indexes that hold disjoint sessions as one index holding them
// all would give: the newest `limit` hits, grouped as `MessageIndex::query` groups.
std::vector<SessionHits> mergeHits(std::vector<std::vector<SessionHits>> parts, std::size_t limit);

class MessageIndex {
public:
    MessageIndex();
    ~MessageIndex();
    MessageIndex(const MessageIndex&) = delete;
    MessageIndex& operator=(const MessageIndex&) = delete;

    // Runs `work` (puts, removals) as one transaction: one large write costs far
    // less than many small ones and leaves the index fewer segments to merge.
    template <class Work>
    void inTransaction(Work&& work) {
        begin();
        try {
            work();
        } catch (...) {
            rollback();
            throw;
        }
        commit();
    }

    // Adds or replaces the messages of one session, in one transaction (or the
    // one `inTransaction` holds open).
    void put(std::string_view sessionId, const std::vector<const messages::Message*>& changed);
    void removeSession(std::string_view sessionId);
    void clear();

    // The newest `limit` matching messages, grouped by session: sessions in order
    // of their newest match, hits newest first.
    std::vector<SessionHits> query(std::string_view text, std::size_t limit = 200);

    std::size_t size() const { return rows_.size(); }

private:
    void begin();
    void commit();
    void rollback();
    void rebuildRowMap();
    struct Statements;
    sqlite3* db_ = nullptr;
    Statements* st_ = nullptr;
    std::int64_t rowFor(double createdAt);
    // "<session>\n<message>" -> row id, and the ids in use.
    std::unordered_map<std::string, std::int64_t> rows_;
    std::unordered_set<std::int64_t> used_;
    std::uint64_t sequence_ = 0;
    int depth_ = 0;  // open `inTransaction` calls
};

}  // namespace quorvel::search
