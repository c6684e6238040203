// The file search index of a session: the folder's files (as the machine's
// file-search tool lists them) and their ancestor folders, matched with the
// fuzzy matcher. One index per session, valid for five minutes, refreshed at
// most once a second, each session's refresh serialised by its own lock.
#pragma once

#include "async/async_lock.hpp"
#include "async/invalidate_sync.hpp"
#include "ops/remote_ops.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::git {

namespace json = boost::json;

struct FileSearchEntry {
    std::string fileName;  // a folder's ends with "/"
    std::string filePath;  // parent path with a trailing "/", or empty
    std::string fullPath;  // a folder's ends with "/"
    std::string fileType;  // "file" or "folder"

    bool operator==(const FileSearchEntry&) const = default;
};
json::object toJson(const FileSearchEntry& entry);

// Files in output order, then every distinct proper ancestor folder (first-seen order).
std::vector<FileSearchEntry> buildFileIndex(std::string_view listing);
// Blank query: the first `limit` entries; else the best `limit` matches, best first.
std::vector<FileSearchEntry> searchIndex(const std::vector<FileSearchEntry>& entries, std::string_view query,
                                         std::size_t limit, double threshold = 0.3);

class FileSearchCache {
public:
    // Lists the session's files: ripgrep "--files --follow" in the session's folder.
    using Lister = std::function<boost::asio::awaitable<ops::RipgrepResult>(std::string sessionId)>;
    using Clock = std::function<std::int64_t()>;  // ms

    static constexpr std::int64_t kValidityMs = 5 * 60 * 1000;
    static constexpr std::int64_t kMinRefreshGapMs = 1000;

    FileSearchCache(boost::asio::any_io_executor executor, Lister lister, Clock clock = {});

    boost::asio::awaitable<std::vector<FileSearchEntry>> searchFiles(std::string sessionId, std::string query,
                                                                     std::size_t limit = 10, double threshold = 0.3);
    void clearCache(std::optional<std::string> sessionId = std::nullopt);

private:
    struct Index {
        explicit Index(boost::asio::any_io_executor executor) : lock(std::move(executor)) {}
        std::vector<FileSearchEntry> entries;
        std::int64_t lastRefresh = 0;  // when the last refresh finished
        bool refreshed = false;
        async::AsyncLock lock;
    };
    boost::asio::awaitable<void> refreshIfNeeded(std::shared_ptr<Index> index, std::string sessionId);

    boost::asio::any_io_executor executor_;
    Lister lister_;
    Clock clock_;
    std::map<std::string, std::shared_ptr<Index>, std::less<>> indexes_;
};

}  // namespace quorvel::git
