/*
 * Maps each lookup onto one of five bounded LruMaps, using string keys of the form "id:version",
 * or the bare message id for messages. Reads return copies, because the pointer from LruMap::get
 * is invalidated by the map's next change. Per-record clearing relies on every versioned key
 * starting with the id followed by a colon.
 */
#include "crypto/encryption_cache.hpp"

namespace quorvel::crypto {

namespace {

// For example, ("s1", 7) gives "s1:7"; the version is written in decimal, so -7 gives "s1:-7".
std::string versionKey(std::string_view id, std::int64_t version) {
    std::string key(id);
    key.push_back(':');
    key += std::to_string(version);
    return key;
}

// The trailing colon keeps clearing "s1" from also removing the keys of "s10", such as "s10:3".
std::string idPrefix(std::string_view id) {
    std::string prefix(id);
    prefix.push_back(':');
    return prefix;
}

template <typename V>
std::optional<V> copyOf(const V* found) {
    if (found == nullptr) return std::nullopt;
    return *found;
}

}  // namespace

std::optional<boost::json::value> EncryptionCache::getAgentState(std::string_view sessionId, std::int64_t version) {
    return copyOf(agentStates_.get(versionKey(sessionId, version)));
}
void EncryptionCache::setAgentState(std::string_view sessionId, std::int64_t version, boost::json::value state) {
    agentStates_.put(versionKey(sessionId, version), std::move(state));
}

std::optional<boost::json::value> EncryptionCache::getSessionMetadata(std::string_view sessionId, std::int64_t version) {
    return copyOf(metadata_.get(versionKey(sessionId, version)));
}
void EncryptionCache::setSessionMetadata(std::string_view sessionId, std::int64_t version, boost::json::value metadata) {
    metadata_.put(versionKey(sessionId, version), std::move(metadata));
}

std::optional<DecryptedMessage> EncryptionCache::getMessage(std::string_view messageId) {
    return copyOf(messages_.get(messageId));
}
void EncryptionCache::setMessage(DecryptedMessage message) {
    // The id is copied before the message is moved, since the key and the value both come from the
    // same object.
    std::string id = message.id;
    messages_.put(std::move(id), std::move(message));
}

std::optional<boost::json::value> EncryptionCache::getMachineMetadata(std::string_view machineId, std::int64_t version) {
    return copyOf(machineMetadata_.get(versionKey(machineId, version)));
}
void EncryptionCache::setMachineMetadata(std::string_view machineId, std::int64_t version, boost::json::value metadata) {
    machineMetadata_.put(versionKey(machineId, version), std::move(metadata));
}

std::optional<std::optional<boost::json::value>> EncryptionCache::getDaemonState(std::string_view machineId,
                                                                                  std::int64_t version) {
    // V is itself an optional here, so copyOf adds the outer layer that marks a hit.
    return copyOf(daemonStates_.get(versionKey(machineId, version)));
}
void EncryptionCache::setDaemonState(std::string_view machineId, std::int64_t version,
                                     std::optional<boost::json::value> state) {
    daemonStates_.put(versionKey(machineId, version), std::move(state));
}

void EncryptionCache::clearSessionCache(std::string_view sessionId) {
    const std::string prefix = idPrefix(sessionId);
    // Messages are left in place, and the machine maps are cleared only by clearMachineCache.
    agentStates_.erasePrefix(prefix);
    metadata_.erasePrefix(prefix);
}

void EncryptionCache::clearMachineCache(std::string_view machineId) {
    const std::string prefix = idPrefix(machineId);
    machineMetadata_.erasePrefix(prefix);
    daemonStates_.erasePrefix(prefix);
}

void EncryptionCache::clearAll() {
    agentStates_.clear();
    metadata_.clear();
    messages_.clear();
    machineMetadata_.clear();
    daemonStates_.clear();
}

EncryptionCache::Stats EncryptionCache::getStats() const {
    Stats s;
    s.agentStates = agentStates_.size();
    s.metadata = metadata_.size();
    s.messages = messages_.size();
    s.machineMetadata = machineMetadata_.size();
    s.daemonStates = daemonStates_.size();
    // The total is the sum of the five sizes, which the capacities cap at 1000*3 + 500*2 = 4000.
    s.total = s.agentStates + s.metadata + s.messages + s.machineMetadata + s.daemonStates;
    return s;
}

}  // namespace quorvel::crypto
