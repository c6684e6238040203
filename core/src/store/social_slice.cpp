/*
 * Keeps the account's artifacts, friends, user profiles and feed as JSON records keyed by id. Each
 * apply, update or delete method rewrites one collection and then calls mark, which sets that
 * collection's flag in the pending change record and invokes the changed callback. Artifacts have
 * extra bookkeeping. Each local write or delete stamps its id in artifactsTouched_ with a rising
 * version, so a full list fetched at an earlier version cannot undo it, and applyArtifacts drops
 * the stamps its list covers. take hands the accumulated flags to the caller and resets them.
 */
#include "store/social_slice.hpp"

#include "encoding/json_fields.hpp"

#include <algorithm>
#include <utility>

namespace quorvel::store {

namespace {

// A missing field reads as the empty string, which the callers below treat as having no id.
std::string stringField(const json::object& o, std::string_view key) { return encoding::stringField(o, key).value_or(""); }

// A missing field reads as 0, so in visibleArtifacts an artifact without updatedAt sorts after any
// with a positive one.
double numberField(const json::object& o, std::string_view key) { return encoding::numberField(o, key).value_or(0); }

// Each record replaces the entry under its "id"; records without one are left out.
void upsertById(SocialSlice::Records& map, const std::vector<json::object>& list) {
    for (const auto& record : list) {
        auto id = stringField(record, "id");
        // insert_or_assign means a later record with the same id in the list replaces an earlier
        // one.
        if (!id.empty()) map.insert_or_assign(std::move(id), record);
    }
}

}  // namespace

SocialSlice::SocialSlice(std::function<std::string()> ownUserId, std::function<void()> changed)
    : ownUserId_(std::move(ownUserId)), changed_(std::move(changed)) {}

// Takes a pointer to one SocialChanges flag so every mutator marks the same way. The callback
// fires on each mark, so applyUserProfile, which can mark two flags, may notify twice.
void SocialSlice::mark(bool SocialChanges::*what) {
    changes_.*what = true;
    if (changed_) changed_();
}

void SocialSlice::applyArtifacts(const std::vector<json::object>& list, std::uint64_t asOf) {
    // True when the id was written or deleted locally after the list was asked for. Example: the
    // list is asked at version 3, then updateArtifact stamps the id with 4. Since 4 > 3, the
    // list's stale record for it is ignored.
    auto newer = [&](std::string_view id) {
        auto it = artifactsTouched_.find(id);
        return it != artifactsTouched_.end() && it->second > asOf;
    };
    Records next;
    // Locally touched artifacts survive even when the list omits them, because the list predates
    // them. Every other old entry is dropped unless the list names it again.
    for (const auto& [id, a] : artifacts_)
        if (newer(id)) next.emplace(id, a);
    for (const auto& record : list) {
        auto id = stringField(record, "id");
        // This also skips ids deleted locally after asOf. Such an id has a stamp but no entry, so
        // it is neither carried over nor re-added.
        if (id.empty() || newer(id)) continue;
        json::object entry = record;
        auto old = artifacts_.find(id);
        // A listed record without a body reuses the stored body only when both records carry equal
        // bodyVersion values. A differing or missing version leaves the new entry without a body.
        if (!entry.contains("body") && old != artifacts_.end()) {
            const json::value* body = old->second.if_contains("body");
            const json::value* was = old->second.if_contains("bodyVersion");
            const json::value* now = entry.if_contains("bodyVersion");
            if (body && was && now && *was == *now) entry["body"] = *body;
        }
        next.insert_or_assign(std::move(id), std::move(entry));
    }
    // Stamps at or below asOf are covered by this list. Later stamps stay, to guard against lists
    // asked for before them.
    std::erase_if(artifactsTouched_, [&](const auto& e) { return e.second <= asOf; });
    artifacts_ = std::move(next);
    mark(&SocialChanges::artifacts);
}

void SocialSlice::updateArtifact(json::object artifact) {
    auto id = stringField(artifact, "id");
    if (id.empty()) return;
    // The version is pre-incremented, so the first local write gets 1 and a list asked at the
    // initial artifactsVersion() of 0 is already older than it.
    artifactsTouched_.insert_or_assign(id, ++artifactsVersion_);
    artifacts_.insert_or_assign(std::move(id), std::move(artifact));
    mark(&SocialChanges::artifacts);
}

void SocialSlice::deleteArtifact(std::string_view id) {
    // Remembered even when absent: a list that was asked for earlier must not bring it back.
    artifactsTouched_.insert_or_assign(std::string(id), ++artifactsVersion_);
    auto it = artifacts_.find(id);
    if (it == artifacts_.end()) return;
    artifacts_.erase(it);
    mark(&SocialChanges::artifacts);
}

void SocialSlice::applyFriends(const std::vector<json::object>& list) {
    // Clearing first makes the list the whole set. friendsLoaded_ becomes true even for an empty
    // list.
    friends_.clear();
    upsertById(friends_, list);
    friendsLoaded_ = true;
    mark(&SocialChanges::friends);
}

void SocialSlice::applyUserProfile(const json::object& profile) {
    auto id = stringField(profile, "id");
    if (id.empty()) return;
    // The whole profile is cached under its id whatever its status.
    users_.insert_or_assign(id, profile);
    mark(&SocialChanges::users);
    const auto status = stringField(profile, "status");
    // Status none or rejected means there is no relationship, so the friend entry is removed. If
    // there was no entry, the method returns with only the users flag marked. Any other status,
    // including an empty one from a missing field, stores the profile as a friend.
    if (status == "none" || status == "rejected") {
        auto it = friends_.find(id);
        if (it == friends_.end()) return;
        friends_.erase(it);
    } else {
        friends_.insert_or_assign(std::move(id), profile);
    }
    mark(&SocialChanges::friends);
}

void SocialSlice::applyRelationshipUpdate(const json::object& event) {
    // Without an own id (no callback, or an empty result), every event counts as incoming, so the
    // other side is always fromUserId.
    std::string own = ownUserId_ ? ownUserId_() : std::string();
    std::string from = stringField(event, "fromUserId");
    bool outgoing = !own.empty() && from == own;
    std::string other = outgoing ? stringField(event, "toUserId") : from;
    if (other.empty()) return;
    // The profile comes from the side that is not the own user: toUser on an outgoing event,
    // fromUser otherwise.
    const json::value* profile = event.if_contains(outgoing ? "toUser" : "fromUser");
    // A deletion or status none removes the other user. An event that neither removes nor carries
    // an object profile changes nothing and notifies no one.
    if (stringField(event, "action") == "deleted" || stringField(event, "status") == "none") {
        auto it = friends_.find(other);
        if (it == friends_.end()) return;
        friends_.erase(it);
    } else if (profile && profile->is_object()) {
        friends_.insert_or_assign(std::move(other), profile->as_object());
    } else {
        return;
    }
    mark(&SocialChanges::friends);
}

void SocialSlice::applyUsers(const json::object& users) {
    // Values are stored as json::value, so a null for a user not found is kept rather than
    // dropped. Users not named stay as they were.
    for (const auto& [id, profile] : users) users_.insert_or_assign(std::string(id), profile);
    mark(&SocialChanges::users);
}

void SocialSlice::applyFeedItems(std::vector<FeedItem> items) {
    auto& listed = feed_.items;
    for (auto& item : items) {
        // An item that shares a repeatKey with a listed item of a different id replaces it. Only
        // the first such listed item is erased.
        if (item.repeatKey) {
            auto repeat = std::find_if(listed.begin(), listed.end(), [&](const FeedItem& f) {
                return f.repeatKey == item.repeatKey && f.id != item.id;
            });
            if (repeat != listed.end()) listed.erase(repeat);
        }
        // head follows the cursor with the highest counter seen, and tail the lowest, compared
        // through cursorCounter of the stored cursor. Example: with head at 10 and tail at 7, an
        // item with counter 12 moves head and one with counter 5 moves tail.
        if (!feed_.head || item.counter > cursorCounter(*feed_.head)) feed_.head = item.cursor;
        if (!feed_.tail || item.counter < cursorCounter(*feed_.tail)) feed_.tail = item.cursor;
        // An item whose id is already listed is dropped rather than refreshed, though it may still
        // have moved head or tail.
        bool known = std::any_of(listed.begin(), listed.end(), [&](const FeedItem& f) { return f.id == item.id; });
        if (!known) listed.push_back(std::move(item));
    }
    // The sort is stable, so items with equal counters keep their arrival order.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const FeedItem& a, const FeedItem& b) { return a.counter > b.counter; });
    feed_.loaded = true;
    mark(&SocialChanges::feed);
}

void SocialSlice::setFeedHasMore(bool hasMore) {
    // Marks only on a real change, so repeated calls do not notify.
    if (feed_.hasMore == hasMore) return;
    feed_.hasMore = hasMore;
    mark(&SocialChanges::feed);
}

// The pointers point into friends_ and stay valid only until the friends are next changed.
std::vector<const json::object*> SocialSlice::friendsWithStatus(std::string_view status) const {
    std::vector<const json::object*> out;
    for (const auto& [id, f] : friends_)
        if (stringField(f, "status") == status) out.push_back(&f);
    return out;
}

std::vector<const json::object*> SocialSlice::visibleArtifacts() const {
    std::vector<const json::object*> out;
    for (const auto& [id, a] : artifacts_) {
        // Only a draft field holding the boolean true hides an artifact. A missing or non-boolean
        // draft field still shows it.
        const json::value* draft = a.if_contains("draft");
        if (!(draft && draft->is_bool() && draft->as_bool())) out.push_back(&a);
    }
    std::stable_sort(out.begin(), out.end(), [](const json::object* a, const json::object* b) {
        return numberField(*a, "updatedAt") > numberField(*b, "updatedAt");
    });
    return out;
}

// std::exchange returns the flags and leaves all of them false, so each change reaches exactly one
// take.
SocialChanges SocialSlice::take() { return std::exchange(changes_, SocialChanges{}); }

}  // namespace quorvel::store
