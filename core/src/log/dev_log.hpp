// The developer log: the last 5,000 lines of progress text, in memory only and
// never written to a file. Shown on developer screens. Callers must never pass
// secrets (account secret, tokens, keys) into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel::log {

class DevLog {
public:
    static constexpr std::size_t kMaxLines = 5000;
    using Listener = std::function<void(const std::string& line)>;

    void append(std::string line);
    std::vector<std::string> lines() const;
    void clear();

    // Listeners run on the thread that appended, after the line is stored.
    std::uint64_t addListener(Listener listener);
    void removeListener(std::uint64_t id);

private:
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
    std::map<std::uint64_t, Listener> listeners_;
    std::uint64_t nextListener_ = 1;
};

// The process's one developer log.
DevLog& devLog();

}  // namespace quorvel::log
