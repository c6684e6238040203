// What the account shares and follows: artifacts, friends, user profiles and the
// feed, as the server and the engine shape the records.
#pragma once

#include "store/records.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::store {

struct FeedState {
    std::vector<FeedItem> items;  // highest counter first
    std::optional<std::string> head;
    std::optional<std::string> tail;
    bool hasMore = false;
    bool loaded = false;
};

struct SocialChanges {
    bool artifacts = false;
    bool friends = false;
    bool users = false;
    bool feed = false;
    bool empty() const { return !artifacts && !friends && !users && !feed; }
};

class SocialSlice {
public:
    using Records = std::map<std::string, json::object, std::less<>>;

    // `ownUserId` tells the other side of a relationship update.
    SocialSlice(std::function<std::string()> ownUserId, std::function<void()> changed);

    // The relay's whole list as asked for at `asOf` (an `artifactsVersion()`):
    // what it does not name goes, except artifacts written or deleted here
    // since, which stay as they are. A listed record carries no body; a loaded
    // body of the same body version is kept.
    void applyArtifacts(const std::vector<json::object>& list, std::uint64_t asOf);
    void updateArtifact(json::object artifact);
    void deleteArtifact(std::string_view id);
    std::uint64_t artifactsVersion() const { return artifactsVersion_; }
    // The whole set as the server has it: whoever it does not name is no longer related.
    void applyFriends(const std::vector<json::object>& list);
    // One user's profile as an answer gave it: cached, and the friends follow its status.
    void applyUserProfile(const json::object& profile);
    void applyRelationshipUpdate(const json::object& event);
    // User id -> profile, or null for a user looked up and not found.
    void applyUsers(const json::object& users);
    void applyFeedItems(std::vector<FeedItem> items);
    void setFeedHasMore(bool hasMore);

    const Records& artifacts() const { return artifacts_; }
    const Records& friends() const { return friends_; }
    bool friendsLoaded() const { return friendsLoaded_; }
    const std::map<std::string, json::value, std::less<>>& users() const { return users_; }
    const FeedState& feed() const { return feed_; }

    std::vector<const json::object*> friendsWithStatus(std::string_view status) const;
    std::vector<const json::object*> visibleArtifacts() const;  // not drafts, newest `updatedAt` first

    SocialChanges take();

private:
    void mark(bool SocialChanges::*what);

    std::function<std::string()> ownUserId_;
    std::function<void()> changed_;
    Records artifacts_;
    std::uint64_t artifactsVersion_ = 0;
    // Artifact id -> version of its last local write or delete, until a list as of later covers it.
    std::map<std::string, std::uint64_t, std::less<>> artifactsTouched_;
    Records friends_;
    std::map<std::string, json::value, std::less<>> users_;
    FeedState feed_;
    bool friendsLoaded_ = false;
    SocialChanges changes_;
};

}  // namespace quorvel::store
