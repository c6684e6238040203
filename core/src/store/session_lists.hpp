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
    struct Placed {
        bool active;
        double createdAt;
        double updatedAt;
    };
    std::set<Key, Newer> byCreated_[2];  // [inactive, active], for the flat list
    std::set<Key, Newer> byUpdated_[2];  // for the grouped list
    std::map<std::string, Placed, std::less<>> placed_;
    std::uint64_t version_ = 0;  // moves on with every change of either order
};
// "Today", "Yesterday" or "<n> days ago".
std::string dayTitle(std::int64_t today, std::int64_t day);

}  // namespace quorvel::store
