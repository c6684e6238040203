/*
 * Builds a session's search index from a newline-separated file listing, ranks its entries against
 * a query, and keeps one index per session in FileSearchCache. searchFiles finds or creates the
 * session's Index and lets refreshIfNeeded relist and rebuild it under that index's lock when it
 * is stale. It then runs searchIndex against a snapshot of the entries. Both the build and the
 * search go through onWorker on the single worker thread, so the event loop only awaits results,
 * while running_ and alive_ let a newer search or the destructor stop an older one.
 */
#include "git/file_search.hpp"

#include "git/fuzzy_match.hpp"
#include "git/text_lines.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <set>
#include <type_traits>

namespace quorvel::git {

json::object toJson(const FileSearchEntry& e) {
    return json::object{{"fileName", e.fileName}, {"filePath", e.filePath}, {"fullPath", e.fullPath}, {"fileType", e.fileType}};
}

// Each non-blank trimmed line becomes a file entry split at its last slash: "a/b/c.txt" gives name
// "c.txt" and path "a/b/". Repeated lines are not merged; only folders are deduplicated, through
// seenFolders.
std::vector<FileSearchEntry> buildFileIndex(std::string_view listing) {
    std::vector<FileSearchEntry> files, folders;
    std::set<std::string, std::less<>> seenFolders;
    for (auto raw : splitLines(listing)) {
        const auto line = trim(raw);
        if (line.empty()) continue;
        const std::string path(line);
        const auto slash = path.rfind('/');
        files.push_back({slash == std::string::npos ? path : path.substr(slash + 1),
                         slash == std::string::npos ? std::string() : path.substr(0, slash + 1), path, "file"});
        // Every proper ancestor: "a/", "a/b/" for "a/b/c".
        for (auto at = path.find('/'); at != std::string::npos; at = path.find('/', at + 1)) {
            std::string folder = path.substr(0, at + 1);
            // A "/" ancestor, which comes from a line starting with a slash, is skipped, and a
            // folder already recorded from an earlier line is not added again.
            if (folder == "/" || !seenFolders.insert(folder).second) continue;
            // Searching from size - 2 skips the folder's own trailing slash: "a/b/" gives parent
            // "a/" and name "b/", while "a/" finds no earlier slash and gets an empty parent.
            const auto parentEnd = folder.rfind('/', folder.size() - 2);
            const std::string parent = parentEnd == std::string::npos ? std::string() : folder.substr(0, parentEnd + 1);
            folders.push_back({folder.substr(parent.size()), parent, folder, "folder"});
        }
    }
    // Folders follow all files, so a blank query's first answers are files.
    files.insert(files.end(), folders.begin(), folders.end());
    return files;
}

std::vector<FileSearchEntry> searchIndex(const std::vector<FileSearchEntry>& entries, std::string_view query,
                                         std::size_t limit, double threshold, const std::atomic<bool>* cancelled) {
    // With nothing to match, entries come back in index order; a limit of zero gives an empty list
    // on either path.
    if (trim(query).empty())
        return {entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(std::min(limit, entries.size()))};
    const auto parsed = parseQuery(query);
    std::vector<std::pair<double, std::size_t>> hits;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The flag is read only every 1024 entries, so a superseded walk may score up to 1023 more
        // entries before it stops.
        if (cancelled && i % 1024 == 0 && cancelled->load(std::memory_order_relaxed)) return {};
        // The file name and the full path are the two keys; no score means that no query group
        // matched this entry.
        if (auto score = matchEntry(parsed, {entries[i].fileName, entries[i].fullPath}, threshold))
            hits.emplace_back(*score, i);
    }
    // Lower scores are better, and the stable sort keeps index order among equal scores, so a file
    // stays ahead of a folder with the same score.
    std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<FileSearchEntry> out;
    for (std::size_t i = 0; i < hits.size() && out.size() < limit; ++i) out.push_back(entries[hits[i].second]);
    return out;
}

namespace {

std::int64_t systemNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Runs `work` on `pool` and resumes the caller on its own executor with the result.
// The awaited operations are made in statements of their own: GCC 12 destroys
// temporaries made inside a co_await expression twice.
template <class Work, class Result = std::invoke_result_t<Work&>>
boost::asio::awaitable<Result> onWorker(boost::asio::thread_pool& pool, Work work) {
    auto op = boost::asio::co_spawn(
        pool.get_executor(), [work = std::move(work)]() mutable -> boost::asio::awaitable<Result> { co_return work(); },
        boost::asio::use_awaitable);
    co_return co_await std::move(op);
}

}  // namespace

// An empty clock falls back to wall-clock milliseconds since the epoch.
FileSearchCache::FileSearchCache(boost::asio::any_io_executor executor, Lister lister, Clock clock)
    : executor_(std::move(executor)), lister_(std::move(lister)), clock_(clock ? std::move(clock) : Clock(systemNow)) {}

// alive_ is cleared first so searches resuming after destruction return empty without reaching
// members; every flag is then set so the worker's walk ends at its next check, and join waits for
// the worker's remaining tasks.
FileSearchCache::~FileSearchCache() {
    *alive_ = false;
    for (auto& [key, flag] : running_) flag->store(true);
    worker_.join();
}

boost::asio::awaitable<void> FileSearchCache::refreshIfNeeded(std::shared_ptr<Index> index, std::string sessionId) {
    // An index is fresh only when it holds entries and its last refresh ended less than
    // kValidityMs ago, so an empty index is never fresh.
    auto fresh = [&] { return index->entries && !index->entries->empty() && clock_() - index->lastRefresh < kValidityMs; };
    if (fresh()) co_return;
    auto guard = co_await index->lock.lock();
    // Someone else may have refreshed while this call waited for the lock.
    if (fresh()) co_return;
    // A stale or empty index refreshed less than kMinRefreshGapMs ago is left alone: with
    // lastRefresh at 1000 and now at 1500, no listing runs.
    if (index->refreshed && clock_() - index->lastRefresh < kMinRefreshGapMs) co_return;
    // The lister is awaited while the guard holds the lock, so other searches of this session wait
    // for this same refresh.
    auto listed = co_await lister_(sessionId);
    // A failed or empty listing keeps what the index had.
    if (listed.success && listed.stdOut && !trim(*listed.stdOut).empty()) {
        auto building = onWorker(worker_, [listing = std::move(*listed.stdOut)] {
            return std::make_shared<const std::vector<FileSearchEntry>>(buildFileIndex(listing));
        });
        index->entries = co_await std::move(building);
    }
    // The time is stamped even when the listing failed, so kept entries count as fresh for another
    // kValidityMs and an empty index is not relisted within kMinRefreshGapMs.
    index->lastRefresh = clock_();
    index->refreshed = true;
}

boost::asio::awaitable<std::vector<FileSearchEntry>> FileSearchCache::searchFiles(std::string sessionId,
                                                                                  std::string query, std::size_t limit,
                                                                                  double threshold) {
    auto& slot = indexes_[sessionId];
    if (!slot) slot = std::make_shared<Index>(executor_);
    auto index = slot;  // clearCache may drop the slot while this call waits
    co_await refreshIfNeeded(index, sessionId);
    Entries entries = index->entries;
    if (!entries || entries->empty()) co_return std::vector<FileSearchEntry>{};

    // Searches are grouped by session and limit, e.g. key "s1\n10"; setting the previous flag
    // makes that older search stop and answer empty.
    const std::string key = sessionId + '\n' + std::to_string(limit);
    auto& flag = running_[key];
    if (flag) flag->store(true);
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    flag = cancelled;
    // alive_ is copied because this object may be destroyed while the search runs; only the copy
    // is read after the await.
    auto alive = alive_;
    auto searching = onWorker(worker_, [entries, query = std::move(query), limit, threshold, cancelled] {
        return searchIndex(*entries, query, limit, threshold, cancelled.get());
    });
    auto found = co_await std::move(searching);
    if (!*alive) co_return std::vector<FileSearchEntry>{};
    // The entry is erased only while it still holds this search's flag, since a newer search of
    // the same key may have replaced it.
    if (auto it = running_.find(key); it != running_.end() && it->second == cancelled) running_.erase(it);
    co_return found;
}

void FileSearchCache::clearCache(std::optional<std::string> sessionId) {
    // Searches in flight keep their own pointer to the dropped index and its entries.
    if (sessionId) indexes_.erase(*sessionId);
    else indexes_.clear();
}

}  // namespace quorvel::git
