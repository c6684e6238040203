// Each session's git status as the UI reads it.
#pragma once

#include <boost/json/value.hpp>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace quorvel::store {

namespace json = boost::json;

struct GitStatusChanges {
    std::set<std::string> gitStatus;  // set or removed
    bool empty() const { return gitStatus.empty(); }
};

class GitStatusSlice {
public:
    using Map = std::map<std::string, json::value, std::less<>>;
    // Called before a status is stored.
    using Hook = std::function<void(std::string_view sessionId, const json::value& status)>;

    explicit GitStatusSlice(std::function<void()> changed) : changed_(std::move(changed)) {}

    // Null removes the entry.
    void apply(std::string_view sessionId, json::value status);
    // A session that is gone: its entry goes without the hook or a change signal.
    void forget(std::string_view sessionId);
    void setHook(Hook hook) { hook_ = std::move(hook); }

    const Map& all() const { return statuses_; }
    const json::value* find(std::string_view sessionId) const;

    GitStatusChanges take();

private:
    std::function<void()> changed_;
    Hook hook_;
    Map statuses_;
    GitStatusChanges changes_;
};

}  // namespace quorvel::store
