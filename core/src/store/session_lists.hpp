// The two session lists the screens show, derived from the whole session map.
// Day headers follow the local calendar; the clock and the calendar are
// parameters so that tests pin both.
#pragma once

#include "store/records.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace quorvel::store {

struct Calendar {
    std::function<double()> now;                    // ms since the epoch
    std::function<std::int64_t(double ms)> localDay;  // local calendar day, counted from 1970-01-01

    // The wall clock and the process's time zone.
    static Calendar system();
    // A fixed offset from UTC, for tests.
    static Calendar fixed(std::function<double()> now, std::int64_t utcOffsetMinutes);
};

SessionsData buildSessionsData(const SessionMap& sessions);
SessionListViewData buildSessionListViewData(const SessionMap& sessions, const Calendar& calendar);
// "Today", "Yesterday" or "<n> days ago".
std::string dayTitle(std::int64_t today, std::int64_t day);

}  // namespace quorvel::store
