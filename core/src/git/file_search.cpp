#include "git/file_search.hpp"

#include "git/fuzzy_match.hpp"
#include "git/text_lines.hpp"

#include <algorithm>
#include <chrono>
#include <set>

namespace quorvel::git {

json::object toJson(const FileSearchEntry& e) {
    return json::object{{"fileName", e.fileName}, {"filePath", e.filePath}, {"fullPath", e.fullPath}, {"fileType", e.fileType}};
}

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
            if (folder == "/" || !seenFolders.insert(folder).second) continue;
            const auto parentEnd = folder.rfind('/', folder.size() - 2);
            const std::string parent = parentEnd == std::string::npos ? std::string() : folder.substr(0, parentEnd + 1);
            folders.push_back({folder.substr(parent.size()), parent, folder, "folder"});
        }
    }
    files.insert(files.end(), folders.begin(), folders.end());
    return files;
}

std::vector<FileSearchEntry> searchIndex(const std::vector<FileSearchEntry>& entries, std::string_view query,
                                         std::size_t limit, double threshold) {
    if (trim(query).empty())
        return {entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(std::min(limit, entries.size()))};
    const auto parsed = parseQuery(query);
    std::vector<std::pair<double, std::size_t>> hits;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (auto score = matchEntry(parsed, {entries[i].fileName, entries[i].fullPath}, threshold))
            hits.emplace_back(*score, i);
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

}  // namespace

FileSearchCache::FileSearchCache(boost::asio::any_io_executor executor, Lister lister, Clock clock)
    : executor_(std::move(executor)), lister_(std::move(lister)), clock_(clock ? std::move(clock) : Clock(systemNow)) {}

boost::asio::awaitable<void> FileSearchCache::refreshIfNeeded(std::shared_ptr<Index> index, std::string sessionId) {
    auto fresh = [&] { return !index->entries.empty() && clock_() - index->lastRefresh < kValidityMs; };
    if (fresh()) co_return;
    auto guard = co_await index->lock.lock();
    // Someone else may have refreshed while this call waited for the lock.
    if (fresh()) co_return;
    if (index->refreshed && clock_() - index->lastRefresh < kMinRefreshGapMs) co_return;
    auto listed = co_await lister_(sessionId);
    // A failed or empty listing keeps what the index had.
    if (listed.success && listed.stdOut && !trim(*listed.stdOut).empty()) index->entries = buildFileIndex(*listed.stdOut);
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
    if (index->entries.empty()) co_return std::vector<FileSearchEntry>{};
    co_return searchIndex(index->entries, query, limit, threshold);
}

void FileSearchCache::clearCache(std::optional<std::string> sessionId) {
    if (sessionId) indexes_.erase(*sessionId);
    else indexes_.clear();
}

}  // namespace quorvel::git
