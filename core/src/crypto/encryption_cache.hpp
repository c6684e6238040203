// Decrypted payloads kept by (id, version) so unchanged records cost no
// cryptography when lists are fetched again. Each map is bounded; when an
// insertion overflows one, the entry read least recently goes.
//
// Recency is an ordering, not a clock reading: with millisecond stamps, an
// entry read in the same millisecond as the oldest insertion would tie with it
// and could be evicted although it was just read.
#pragma once

#include "crypto/message_record.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvel::crypto {

// A map with a capacity that drops its least recently read (or written) entry.
template <typename V>
class LruMap {
public:
    explicit LruMap(std::size_t capacity) : capacity_(capacity) {}

    // The entry, marked as just read; the pointer lives until the next change.
    const V* get(std::string_view key) {
        const auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        order_.splice(order_.end(), order_, it->second);
        return &it->second->second;
    }

    void put(std::string key, V value) {
        if (const auto it = index_.find(key); it != index_.end()) {
            it->second->second = std::move(value);
            order_.splice(order_.end(), order_, it->second);
            return;
        }
        order_.emplace_back(std::move(key), std::move(value));
        index_.emplace(order_.back().first, std::prev(order_.end()));
        if (order_.size() > capacity_) {
            index_.erase(order_.front().first);
            order_.pop_front();
        }
    }

    void erasePrefix(std::string_view prefix) {
        for (auto it = order_.begin(); it != order_.end();) {
            if (std::string_view(it->first).starts_with(prefix)) {
                index_.erase(it->first);
                it = order_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void clear() {
        index_.clear();
        order_.clear();
    }
    std::size_t size() const { return order_.size(); }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Order = std::list<std::pair<std::string, V>>;

    std::size_t capacity_;
    Order order_;  // least recently used first
    std::unordered_map<std::string_view, typename Order::iterator, Hash, std::equal_to<>> index_;
};

class EncryptionCache {
public:
    static constexpr std::size_t maxAgentStates = 1000;
    static constexpr std::size_t maxMetadata = 1000;
    static constexpr std::size_t maxMessages = 1000;
    static constexpr std::size_t maxMachineMetadata = 500;
    static constexpr std::size_t maxDaemonStates = 500;

    struct Stats {
        std::size_t agentStates = 0;
        std::size_t metadata = 0;
        std::size_t messages = 0;
        std::size_t machineMetadata = 0;
        std::size_t daemonStates = 0;
        std::size_t total = 0;
    };

    std::optional<boost::json::value> getAgentState(std::string_view sessionId, std::int64_t version);
    void setAgentState(std::string_view sessionId, std::int64_t version, boost::json::value state);

    std::optional<boost::json::value> getSessionMetadata(std::string_view sessionId, std::int64_t version);
    void setSessionMetadata(std::string_view sessionId, std::int64_t version, boost::json::value metadata);

    // Keyed by message id alone, shared by all sessions.
    std::optional<DecryptedMessage> getMessage(std::string_view messageId);
    void setMessage(DecryptedMessage message);

    std::optional<boost::json::value> getMachineMetadata(std::string_view machineId, std::int64_t version);
    void setMachineMetadata(std::string_view machineId, std::int64_t version, boost::json::value metadata);

    // The outer optional is the hit; the inner one may be a cached absent.
    std::optional<std::optional<boost::json::value>> getDaemonState(std::string_view machineId, std::int64_t version);
    void setDaemonState(std::string_view machineId, std::int64_t version, std::optional<boost::json::value> state);

    // Agent states and metadata of one session; messages stay (they are keyed by id).
    void clearSessionCache(std::string_view sessionId);
    void clearMachineCache(std::string_view machineId);
    void clearAll();
    Stats getStats() const;

private:
    LruMap<boost::json::value> agentStates_{maxAgentStates};
    LruMap<boost::json::value> metadata_{maxMetadata};
    LruMap<DecryptedMessage> messages_{maxMessages};
    LruMap<boost::json::value> machineMetadata_{maxMachineMetadata};
    LruMap<std::optional<boost::json::value>> daemonStates_{maxDaemonStates};
};

}  // namespace quorvel::crypto
