// The file search index of a session: the folder's files (as the machine's
// file-search tool lists them) and their ancestor folders, matched with the
// fuzzy matcher. One index per session, valid for five minutes, refreshed at
// most once a second, each session's refresh serialised by its own lock.
//
// Building an index and matching a query walk every entry (100k in a large
// repository), so both run on a worker thread of their own and the event loop
// only waits for the answer. A search of a session is superseded by a newer
// one of the same session and size (the same kind of list being typed into):
// the older stops early and answers an empty list, which its caller no longer
// wants anyway.
#pragma once

#include "async/async_lock.hpp"
#include "async/invalidate_sync.hpp"
#include "ops/remote_ops.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/object.hpp>

#include <atomic>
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
// A set `cancelled` flag ends the walk early with nothing.
std::vector<FileSearchEntry> searchIndex(const std::vector<FileSearchEntry>& entries, std::string_view query,
                                         std::size_t limit, double threshold = 0.3,
                                         const std::atomic<bool>* cancelled = nullptr);

class FileSearchCache {
public:
    // Lists the session's files: ripgrep "--files --follow" in the session's folder.
    using Lister = std::function<boost::asio::awaitable<ops::RipgrepResult>(std::string sessionId)>;
    using Clock = std::function<std::int64_t()>;  // ms

    static constexpr std::int64_t kValidityMs = 5 * 60 * 1000;
    static constexpr std::int64_t kMinRefreshGapMs = 1000;

    FileSearchCache(boost::asio::any_io_executor executor, Lister lister, Clock clock = {});
    // Cuts the running search short and waits for the worker.
    ~FileSearchCache();
    FileSearchCache(const FileSearchCache&) = delete;
    FileSearchCache& operator=(const FileSearchCache&) = delete;

    boost::asio::awaitable<std::vector<FileSearchEntry>> searchFiles(std::string sessionId, std::string query,
                                                                     std::size_t limit = 10, double threshold = 0.3);
    void clearCache(std::optional<std::string> sessionId = std::nullopt);

private:
    using Entries = std::shared_ptr<const std::vector<FileSearchEntry>>;
    struct Index {
        explicit Index(boost::asio::any_io_executor executor) : lock(std::move(executor)) {}
        Entries entries;  // replaced whole, so a search on the worker keeps reading its snapshot
        std::int64_t lastRefresh = 0;  // when the last refresh finished
        bool refreshed = false;
        async::AsyncLock lock;
    };
    boost::asio::awaitable<void> refreshIfNeeded(std::shared_ptr<Index> index, std::string sessionId);

    boost::asio::any_io_executor executor_;
    Lister lister_;
    Clock clock_;
    std::map<std::string, std::shared_ptr<Index>, std::less<>> indexes_;
    // The flag of the newest search per session and limit; set when superseded or stopping.
    std::map<std::string, std::shared_ptr<std::atomic<bool>>, std::less<>> running_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for searches that resume after the cache is gone
    boost::asio::thread_pool worker_{1};
};

}  // namespace quorvel::git
