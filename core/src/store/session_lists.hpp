// The two session lists the screens show, derived from the whole session map.
// Day headers follow the local calendar; the clock and the calendar are
// parameters so that tests pin both.
#pragma once

#include "store/records.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::store {

struct Calendar {
    std::function<double()> now;                    // ms since the epoch
    std::function<std::int64_t(double ms)> localDay;  // local calendar day, counted from 1970-01-01
    // The first ms of the local day holding `ms`. Optional: with it a list asks
    // `localDay` once per day instead of once per session.
    std::function<double(double ms)> dayStart;

    // The wall clock and the process's time zone.
    static Calendar system();
    // A fixed offset from UTC, for tests.
    static Calendar fixed(std::function<double()> now, std::int64_t utcOffsetMinutes);
};

// Both lists built from scratch (the reference for SessionOrder).
SessionsData buildSessionsData(const SessionMap& sessions);
SessionListViewData buildSessionListViewData(const SessionMap& sessions, const Calendar& calendar);

// The sessions kept in list order as they change: one changed session costs a few
// ordered-set steps, and a change that moves nothing leaves both lists alone.
// The lists come out as buildSessionsData / buildSessionListViewData make them.
class SessionOrder {
    struct Key {
        double time;
        std::string id;
    };

public:
    // Where a session stands in the lists: its side and both ordering times.
    struct Placed {
        bool active = false;
        double createdAt = 0;
        double updatedAt = 0;
        bool operator==(const Placed&) const = default;
    };
    const Placed* placed(std::string_view id) const;
    std::size_t size() const { return placed_.size(); }
    std::size_t activeCount() const { return byCreated_[1].size(); }

    // Which list's order a change touched.
    struct Moved {
        bool flat = false;
        bool grouped = false;
        Moved& operator|=(Moved other) {
            flat |= other.flat;
            grouped |= other.grouped;
            return *this;
        }
    };
    Moved put(const Session& session);  // adds or updates
    Moved remove(std::string_view id);

    SessionsData sessionsData() const;
    SessionListViewData listViewData(const Calendar& calendar) const;

    // Both lists built a run of rows at a time, for an order too long to walk in
    // one turn of the loop. Each walk resumes after the last key it took; a
    // change of the order in between starts the build over, so that what comes
    // out is what sessionsData / listViewData give at the end.
    struct Build {
        std::uint64_t version = 0;
        bool started = false;
        int stage = 0;  // flat active, flat inactive, grouped active, grouped inactive, done
        std::optional<Key> after;
        SessionsData flat;
        SessionListViewData grouped;
        std::int64_t today = 0;
        std::optional<std::int64_t> runDay;
    };
    // Takes rows until `due` says to stop; true once both lists are whole.
    bool build(Build& build, const Calendar& calendar, const std::function<bool()>& due) const;

private:
    // Newest first; equal times by id, as a stable sort over the id-ordered map gives.
    struct Newer {
        bool operator()(const Key& a, const Key& b) const { return a.time != b.time ? a.time > b.time : a.id < b.id; }
    };
    std::set<Key, Newer> byCreated_[2];  // [inactive, active], for the flat list
    std::set<Key, Newer> byUpdated_[2];  // for the grouped list
    std::map<std::string, Placed, std::less<>> placed_;
    std::uint64_t version_ = 0;  // moves on with every change of either order
};
// "Today", "Yesterday" or "<n> days ago".
std::string dayTitle(std::int64_t today, std::int64_t day);

// One change of a list as the pages apply it: `remove` rows at `at` give way
// to `insert`.
template <class Row>
struct ListEdit {
    std::size_t at = 0;
    std::size_t remove = 0;
    std::vector<Row> insert;
};

// What one change did to both lists, in order.
struct ListsEdits {
    std::vector<ListEdit<FlatListEntry>> flat;
    std::vector<ListEdit<ListViewItem>> grouped;
    bool empty() const { return flat.empty() && grouped.empty(); }
};

// Both lists kept as the rebuild would give them while single sessions move:
// a session's rows are taken out where its former place says and put in where
// its new one does (binary searches on the rebuild's ordering keys), with the
// separators and day headers the rebuild would put around them. The lists must
// hold exactly the sessions that `listedAt` places, in its order.
class ListsInPlace {
public:
    using Placed = SessionOrder::Placed;
    // The place a listed session's rows were put at.
    using ListedAt = std::function<const Placed*(std::string_view id)>;
    ListsInPlace(SessionsData& flat, SessionListViewData& grouped, std::size_t& activeCount, const Calendar& calendar,
                 std::int64_t today, ListedAt listedAt, ListsEdits* edits)
        : flat_(flat), grouped_(grouped), active_(activeCount), calendar_(calendar), today_(today),
          listedAt_(std::move(listedAt)), edits_(edits) {}

    // Moves one session from `was` to `now` (either absent: it comes or goes).
    // False when the lists do not hold it where `was` says; they are then
    // unchanged by this call and need a rebuild.
    bool move(const std::string& id, const std::optional<Placed>& was, const std::optional<Placed>& now);
    // The day headers' titles for another local day.
    void retitle(std::int64_t today);
    // Records the active row once, however many moves changed it.
    void finish();
    // Whether any row changed.
    bool changed() const { return changed_; }

private:
    std::optional<std::size_t> findFlat(const std::string& id, const Placed& at) const;
    std::optional<std::size_t> findGrouped(const std::string& id, const Placed& at) const;
    std::optional<std::size_t> findActive(const std::string& id, const Placed& at) const;
    void removeFlat(std::size_t index, bool active);
    void insertFlat(const std::string& id, const Placed& at);
    void removeGrouped(std::size_t index);
    void insertGrouped(const std::string& id, const Placed& at);
    void removeActive(std::size_t index);
    void insertActive(const std::string& id, const Placed& at);
    const Placed& listed(const std::string& id) const;
    bool hasActiveRow() const { return !grouped_.empty() && grouped_[0].type == ListViewItem::Type::ActiveSessions; }
    std::int64_t dayOf(double ms) const { return calendar_.localDay(ms); }
    template <class Row>
    void edit(std::vector<Row>& list, std::vector<ListEdit<Row>>* log, std::size_t at, std::size_t remove,
              std::vector<Row> insert);

    SessionsData& flat_;
    SessionListViewData& grouped_;
    std::size_t& active_;  // active rows of the flat list
    const Calendar& calendar_;
    std::int64_t today_;
    ListedAt listedAt_;
    ListsEdits* edits_;
    bool activeRowChanged_ = false;
    bool changed_ = false;
    // The session being moved, at its former place until it is taken out.
    const std::string* moving_ = nullptr;
    const Placed* movingWas_ = nullptr;
};

}  // namespace quorvel::store
