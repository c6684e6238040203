/*
 * Builds the two session lists the pages show and keeps them current: a flat list with an "online"
 * separator, the active sessions, an "offline" separator and the inactive ones, each side
 * newest-created first, and a grouped list with one row of active session ids followed by inactive
 * sessions under day headers, newest-updated first. SessionOrder keeps each session's side and
 * times in ordered sets, producing both lists whole or in resumable steps, and counts each change
 * of order in its version. ListsInPlace instead edits an existing copy of the lists for one
 * session's move, finding rows by binary search on the times they were listed with and logging
 * each edit as a splice. buildSessionsData and buildSessionListViewData build the same lists
 * straight from a session map. Calendar supplies "now", the local day of a time and where that day
 * starts, from the system clock and zone or from a fixed offset.
 */
#include "store/session_lists.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <chrono>
#include <cmath>
#include <ctime>

namespace quorvel::store {

namespace {

// Milliseconds in a 24-hour day.
constexpr double kDayMs = 86'400'000.0;

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Months are shifted so the year starts in March and a leap day falls last; the era division
    // floors for negative years. Worked: 1970-01-01 gives y 1969, era 4, yoe 369, doy 306, doe
    // 135080, and 4·146097 + 135080 − 719468 = 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

double systemNow() {
    using namespace std::chrono;
    // Milliseconds since the Unix epoch, as the double the records use for times.
    return static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Collects one side's sessions and sorts them newest first by the given time member; stable_sort
// keeps the map's id order for equal times, matching the `newer` order used below.
std::vector<const Session*> sortedBy(const SessionMap& sessions, bool active, double Session::*time) {
    std::vector<const Session*> out;
    for (const auto& [id, s] : sessions)
        if (s.active == active) out.push_back(&s);
    std::stable_sort(out.begin(), out.end(), [time](const Session* a, const Session* b) { return a->*time > b->*time; });
    return out;
}

}  // namespace

Calendar Calendar::system() {
    return Calendar{systemNow,
                    [](double ms) -> std::int64_t {
                        // floor rather than truncation, so a time before the epoch rounds to the
                        // earlier second.
                        std::time_t seconds = static_cast<std::time_t>(std::floor(ms / 1000.0));
                        std::tm local{};
                        // If the local conversion fails, the day is counted in UTC instead.
                        if (!localtime_r(&seconds, &local)) return static_cast<std::int64_t>(std::floor(ms / kDayMs));
                        return daysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                             static_cast<unsigned>(local.tm_mday));
                    },
                    [](double ms) -> double {
                        std::time_t seconds = static_cast<std::time_t>(std::floor(ms / 1000.0));
                        std::tm local{};
                        // On a failed conversion the time itself stands in as its day's start.
                        if (!localtime_r(&seconds, &local)) return ms;
                        // Local midnight; where a clock change skips it, the day's first instant.
                        local.tm_hour = local.tm_min = local.tm_sec = 0;
                        // -1 lets mktime decide whether daylight saving applies at midnight,
                        // instead of carrying over the flag of the converted time.
                        local.tm_isdst = -1;
                        const std::time_t start = std::mktime(&local);
                        return start == static_cast<std::time_t>(-1) ? ms : static_cast<double>(start) * 1000.0;
                    }};
}

Calendar Calendar::fixed(std::function<double()> now, std::int64_t utcOffsetMinutes) {
    // Shifting by the offset before flooring puts day boundaries at local midnight. Worked with
    // +120 minutes: 23:00 UTC on day 0 is 82,800,000 ms; plus 7,200,000 gives 90,000,000, which
    // floors to day 1, and that day starts at 86,400,000 − 7,200,000 = 79,200,000 ms.
    const double offset = static_cast<double>(utcOffsetMinutes) * 60'000.0;
    return Calendar{std::move(now),
                    [offset](double ms) { return static_cast<std::int64_t>(std::floor((ms + offset) / kDayMs)); },
                    [offset](double ms) { return std::floor((ms + offset) / kDayMs) * kDayMs - offset; }};
}

std::string dayTitle(std::int64_t today, std::int64_t day) {
    // E.g. today 100: day 101 gives "Today", 99 "Yesterday", 97 "3 days ago".
    if (day >= today) return "Today";  // a clock ahead of ours is still today
    if (day == today - 1) return "Yesterday";
    // Whole calendar days, so that a daylight-saving change in between does not
    // shift the count.
    return std::to_string(today - day) + " days ago";
}

namespace {

// The local day of each of a run of times, newest first: the calendar is asked
// once per day, and times from the day's first instant on are that day.
class DayOf {
public:
    explicit DayOf(const Calendar& calendar) : calendar_(calendar) {}
    // Remembers the span from the current day's start to the latest time asked; as times come
    // newest first, each later time either falls in that span or opens a new day, so the calendar
    // is asked about once per day rather than per row.
    std::int64_t operator()(double ms) {
        if (ms >= from_ && ms <= to_) return day_;
        day_ = calendar_.localDay(ms);
        from_ = to_ = ms;
        if (calendar_.dayStart) {
            const double start = calendar_.dayStart(ms);
            // Trusted only when it is what the calendar itself calls that day.
            if (start <= ms && calendar_.localDay(start) == day_) from_ = start;
        }
        return day_;
    }

private:
    // Held by reference: the calendar must outlive this object.
    const Calendar& calendar_;
    std::int64_t day_ = 0;
    // from_ above to_ makes the span empty, so the first call always asks the calendar.
    double from_ = 1.0;
    double to_ = 0.0;  // empty until the first time
};

// An inactive session's row, after a day header when its day differs from the previous row's.
void appendByDay(SessionListViewData& out, std::optional<std::int64_t>& runDay, std::int64_t today, std::int64_t day,
                 const std::string& sessionId) {
    // `runDay` starts empty, so the first inactive row always gets a header.
    if (day != runDay) {
        runDay = day;
        ListViewItem header;
        header.type = ListViewItem::Type::Header;
        header.title = dayTitle(today, day);
        out.push_back(std::move(header));
    }
    ListViewItem row;
    row.type = ListViewItem::Type::Session;
    row.sessionId = sessionId;
    out.push_back(std::move(row));
}

}  // namespace

namespace {

// Moves one key within an ordered set; true when the order of ids changed
// (a busy session that is already first stays first).
template <class Set, class Key>
bool reposition(Set& set, const Key& was, Key now) {
    // An id not yet in the set is simply inserted and counts as a change.
    auto it = set.find(was);
    if (it == set.end()) {
        set.insert(std::move(now));
        return true;
    }
    // The neighbours' ids are copied before erasing; after reinsertion they are compared, so e.g.
    // B moved between unchanged A and C reports false.
    const std::string* before = it == set.begin() ? nullptr : &std::prev(it)->id;
    const std::string* after = std::next(it) == set.end() ? nullptr : &std::next(it)->id;
    std::optional<std::string> beforeId, afterId;
    if (before) beforeId = *before;
    if (after) afterId = *after;
    set.erase(it);
    auto placed = set.insert(std::move(now)).first;
    std::optional<std::string> newBefore, newAfter;
    if (placed != set.begin()) newBefore = std::prev(placed)->id;
    if (std::next(placed) != set.end()) newAfter = std::next(placed)->id;
    return newBefore != beforeId || newAfter != afterId;
}

}  // namespace

SessionOrder::Moved SessionOrder::put(const Session& s) {
    Moved moved;
    // Index 1 of each pair of sets holds active sessions, index 0 inactive ones.
    const int side = s.active ? 1 : 0;
    auto it = placed_.find(s.id);
    // A new session is inserted in all its sets and moves both lists.
    if (it == placed_.end()) {
        byCreated_[side].insert(Key{s.createdAt, s.id});
        byUpdated_[side].insert(Key{s.updatedAt, s.id});
        placed_.emplace(s.id, Placed{s.active, s.createdAt, s.updatedAt});
        ++version_;
        return {true, true};
    }
    Placed& was = it->second;
    // Nothing that orders the lists changed: no move and no version bump.
    if (was.active == s.active && was.createdAt == s.createdAt && was.updatedAt == s.updatedAt) return moved;
    const int wasSide = was.active ? 1 : 0;
    // Changing side always moves it in both lists, since each list shows the sides apart.
    if (was.active != s.active) {
        byCreated_[wasSide].erase(Key{was.createdAt, s.id});
        byUpdated_[wasSide].erase(Key{was.updatedAt, s.id});
        byCreated_[side].insert(Key{s.createdAt, s.id});
        byUpdated_[side].insert(Key{s.updatedAt, s.id});
        moved = {true, true};
    } else {
        if (was.createdAt != s.createdAt)
            moved.flat = reposition(byCreated_[side], Key{was.createdAt, s.id}, Key{s.createdAt, s.id});
        if (was.updatedAt != s.updatedAt) {
            // Ended sessions are listed under day headers, which the time moves too.
            moved.grouped = reposition(byUpdated_[side], Key{was.updatedAt, s.id}, Key{s.updatedAt, s.id}) || side == 0;
        }
    }
    // The stored place is updated even when neither list's order changed, so the next comparison
    // starts from these times.
    was = Placed{s.active, s.createdAt, s.updatedAt};
    // The version counts only changes of order; an incremental build started under an older
    // version restarts from scratch.
    if (moved.flat || moved.grouped) ++version_;
    return moved;
}

const SessionOrder::Placed* SessionOrder::placed(std::string_view id) const {
    auto it = placed_.find(id);
    return it == placed_.end() ? nullptr : &it->second;
}

SessionOrder::Moved SessionOrder::remove(std::string_view id) {
    // An unknown id changes nothing and leaves the version as it is.
    auto it = placed_.find(id);
    if (it == placed_.end()) return {};
    int side = it->second.active ? 1 : 0;
    byCreated_[side].erase(Key{it->second.createdAt, it->first});
    byUpdated_[side].erase(Key{it->second.updatedAt, it->first});
    placed_.erase(it);
    ++version_;
    return {true, true};
}

SessionsData SessionOrder::sessionsData() const {
    SessionsData out;
    out.reserve(placed_.size() + 2);
    // A separator appears only when its side has sessions; the reserve allows for both.
    if (!byCreated_[1].empty()) out.push_back({true, "online"});
    for (const auto& key : byCreated_[1]) out.push_back({false, key.id});
    if (!byCreated_[0].empty()) out.push_back({true, "offline"});
    for (const auto& key : byCreated_[0]) out.push_back({false, key.id});
    return out;
}

SessionListViewData SessionOrder::listViewData(const Calendar& calendar) const {
    SessionListViewData out;
    if (!byUpdated_[1].empty()) {
        ListViewItem item;
        item.type = ListViewItem::Type::ActiveSessions;
        for (const auto& key : byUpdated_[1]) item.sessionIds.push_back(key.id);
        out.push_back(std::move(item));
    }
    if (byUpdated_[0].empty()) return out;
    // Today is taken once, so every header of one list is titled against the same day.
    const std::int64_t today = calendar.localDay(calendar.now());
    std::optional<std::int64_t> runDay;
    DayOf dayOf(calendar);
    for (const auto& key : byUpdated_[0]) {
        appendByDay(out, runDay, today, dayOf(key.time), key.id);
    }
    return out;
}

bool SessionOrder::build(Build& b, const Calendar& calendar, const std::function<bool()>& due) const {
    // A fresh build, or one whose order changed since its last step, starts over: resuming with a
    // stale `after` key could skip or repeat rows.
    if (!b.started || b.version != version_) {
        b = Build{};
        b.started = true;
        b.version = version_;
        b.today = calendar.localDay(calendar.now());
        // Room for every row at once: growing a long list moves all its rows in one step.
        b.flat.reserve(placed_.size() + 2);
        // At most one header per inactive session, with the estimate capped at 4096 headers, plus
        // the active row.
        b.grouped.reserve(byUpdated_[0].size() + std::min<std::size_t>(byUpdated_[0].size(), 4096) + 1);
    }
    DayOf dayOf(calendar);
    // True once the set is walked to its end.
    auto walk = [&](const std::set<Key, Newer>& set, auto&& take) {
        // Resumes just past the last key taken; `due` is checked after each key, so every call on
        // a non-empty set makes progress.
        for (auto it = b.after ? set.upper_bound(*b.after) : set.begin(); it != set.end(); ++it) {
            take(*it);
            if (due()) {
                b.after = *it;
                return false;
            }
        }
        b.after.reset();
        return true;
    };
    // Stages 0 and 1 fill the flat list's active and inactive sides, 2 the active row, 3 the
    // day-headed inactive rows; `stage`, `after` and `runDay` persist in `b` between calls.
    for (; b.stage < 4; ++b.stage) {
        // Only at the start of a stage, not on resuming within it, so a separator or the active
        // row is added once.
        const bool starting = !b.after;
        bool done = true;
        switch (b.stage) {
            case 0:
            case 1: {
                const auto& set = byCreated_[b.stage == 0 ? 1 : 0];
                if (starting && !set.empty()) b.flat.push_back({true, b.stage == 0 ? "online" : "offline"});
                done = walk(set, [&](const Key& key) { b.flat.push_back({false, key.id}); });
                break;
            }
            case 2:
                // With no active sessions the stage is skipped and `done` stays true.
                if (byUpdated_[1].empty()) break;
                if (starting) {
                    ListViewItem item;
                    item.type = ListViewItem::Type::ActiveSessions;
                    b.grouped.push_back(std::move(item));
                }
                // The active row is the grouped list's first element, since stage 2 is the first
                // stage to add to it.
                done = walk(byUpdated_[1], [&](const Key& key) { b.grouped.front().sessionIds.push_back(key.id); });
                break;
            default:
                done = walk(byUpdated_[0],
                            [&](const Key& key) { appendByDay(b.grouped, b.runDay, b.today, dayOf(key.time), key.id); });
        }
        if (!done) return false;
    }
    return true;
}

// --- ListsInPlace ---

namespace {

// The rebuild's order: newest first, equal times by id.
bool newer(double ta, std::string_view a, double tb, std::string_view b) { return ta != tb ? ta > tb : a < b; }

// The first index in [from, to) for which `before` is false (it holds for a prefix).
template <class Before>
std::size_t partitionPoint(std::size_t from, std::size_t to, Before before) {
    // Binary search over the prefix: if `before` holds for 0, 1, 2 and fails from 3 in [0, 10),
    // the result is 3; it is `to` when the predicate holds everywhere.
    while (from < to) {
        const std::size_t mid = from + (to - from) / 2;
        if (before(mid))
            from = mid + 1;
        else
            to = mid;
    }
    return from;
}

ListViewItem sessionRow(const std::string& id) {
    ListViewItem row;
    row.type = ListViewItem::Type::Session;
    row.sessionId = id;
    return row;
}

ListViewItem headerRow(std::string title) {
    ListViewItem row;
    row.type = ListViewItem::Type::Header;
    row.title = std::move(title);
    return row;
}

}  // namespace

const SessionOrder::Placed& ListsInPlace::listed(const std::string& id) const {
    // During a move the moving session is compared by its old place, matching where its rows still
    // sit; an id unknown to listedAt_ gets a default Placed.
    if (moving_ && id == *moving_) return *movingWas_;
    static const Placed nowhere{};
    const Placed* p = listedAt_(id);
    return p ? *p : nowhere;
}

// Logs the splice before applying it, then overwrites the overlapping rows in place and erases or
// inserts the rest; e.g. at 2, removing 1 and inserting 2 rows replaces row 2 and inserts one at
// 3.
template <class Row>
void ListsInPlace::edit(std::vector<Row>& list, std::vector<ListEdit<Row>>* log, std::size_t at, std::size_t remove,
                        std::vector<Row> insert) {
    if (log) log->push_back({at, remove, insert});
    changed_ = true;
    const std::size_t common = std::min(remove, insert.size());
    for (std::size_t i = 0; i < common; ++i) list[at + i] = std::move(insert[i]);
    const auto from = list.begin() + static_cast<std::ptrdiff_t>(at + common);
    if (remove > common)
        list.erase(from, from + static_cast<std::ptrdiff_t>(remove - common));
    else if (insert.size() > common)
        list.insert(from, std::make_move_iterator(insert.begin() + static_cast<std::ptrdiff_t>(common)),
                    std::make_move_iterator(insert.end()));
}

std::optional<std::size_t> ListsInPlace::findFlat(const std::string& id, const Placed& at) const {
    // The flat list is [online, active_ rows, offline, inactive rows]; with active_ 3 the active
    // rows are 1–3, activeEnd is 4 and the offline separator sits at 4.
    const std::size_t activeEnd = (active_ > 0 ? 1 : 0) + active_;
    const std::size_t b = at.active ? (active_ > 0 ? 1 : 0) : activeEnd + 1;
    const std::size_t e = at.active ? activeEnd : flat_.size();
    // An empty side cannot hold the session.
    if (b >= e) return std::nullopt;
    const std::size_t i = partitionPoint(b, e, [&](std::size_t k) {
        const auto& row = flat_[k].value;
        return newer(listed(row).createdAt, row, at.createdAt, id);
    });
    // The search finds where the session would sort; it counts only if that row is the session
    // itself.
    if (i < e && !flat_[i].separator && flat_[i].value == id) return i;
    return std::nullopt;
}

std::optional<std::size_t> ListsInPlace::findActive(const std::string& id, const Placed& at) const {
    if (!hasActiveRow()) return std::nullopt;
    const auto& ids = grouped_[0].sessionIds;
    // Searches the ids inside the active row by update time, like the flat search.
    const std::size_t i = partitionPoint(0, ids.size(), [&](std::size_t k) {
        return newer(listed(ids[k]).updatedAt, ids[k], at.updatedAt, id);
    });
    if (i < ids.size() && ids[i] == id) return i;
    return std::nullopt;
}

std::optional<std::size_t> ListsInPlace::findGrouped(const std::string& id, const Placed& at) const {
    const std::size_t b = hasActiveRow() ? 1 : 0;
    // A header sorts right before the session it heads.
    auto before = [&](std::size_t k) {
        // A header compares as the session after it, so the search lands on a header that heads
        // the sought session, which the next step skips.
        const std::size_t r = grouped_[k].type == ListViewItem::Type::Header && k + 1 < grouped_.size() ? k + 1 : k;
        const auto& row = grouped_[r].sessionId;
        return newer(listed(row).updatedAt, row, at.updatedAt, id);
    };
    std::size_t i = partitionPoint(b, grouped_.size(), before);
    if (i < grouped_.size() && grouped_[i].type == ListViewItem::Type::Header) ++i;
    if (i < grouped_.size() && grouped_[i].type == ListViewItem::Type::Session && grouped_[i].sessionId == id) return i;
    return std::nullopt;
}

void ListsInPlace::removeFlat(std::size_t index, bool active) {
    const std::size_t activeEnd = (active_ > 0 ? 1 : 0) + active_;
    const std::size_t b = active ? 1 : activeEnd + 1;
    const std::size_t e = active ? activeEnd : flat_.size();
    auto* log = edits_ ? &edits_->flat : nullptr;
    // The only row of its side goes together with the separator just before it.
    if (e - b == 1)
        edit(flat_, log, b - 1, 2, {});  // the last of its side goes with the separator
    else
        edit(flat_, log, index, 1, {});
}

void ListsInPlace::insertFlat(const std::string& id, const Placed& at) {
    const std::size_t activeEnd = (active_ > 0 ? 1 : 0) + active_;
    auto* log = edits_ ? &edits_->flat : nullptr;
    // Runs before the caller adjusts active_, so active_ still counts the rows present now.
    const bool empty = at.active ? active_ == 0 : flat_.size() <= activeEnd;
    if (empty) {
        // An empty active side gets its separator and row at the front, an empty inactive side at
        // the end.
        edit(flat_, log, at.active ? 0 : flat_.size(), 0,
             {FlatListEntry{true, at.active ? "online" : "offline"}, FlatListEntry{false, id}});
        return;
    }
    const std::size_t b = at.active ? 1 : activeEnd + 1;
    const std::size_t e = at.active ? activeEnd : flat_.size();
    const std::size_t p = partitionPoint(b, e, [&](std::size_t k) {
        const auto& row = flat_[k].value;
        return newer(listed(row).createdAt, row, at.createdAt, id);
    });
    edit(flat_, log, p, 0, {FlatListEntry{false, id}});
}

void ListsInPlace::removeActive(std::size_t index) {
    auto& ids = grouped_[0].sessionIds;
    // The last id takes the whole row away as a logged splice; nothing is left for finish() to
    // report.
    if (ids.size() == 1) {
        edit(grouped_, edits_ ? &edits_->grouped : nullptr, 0, 1, {});
        activeRowChanged_ = false;
        return;
    }
    // Edited in place and not logged: finish() logs the row once, with its final ids, however many
    // ids changed.
    ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(index));
    activeRowChanged_ = changed_ = true;
}

void ListsInPlace::insertActive(const std::string& id, const Placed& at) {
    // With no active row yet, a new one with just this id is spliced in at index 0.
    if (!hasActiveRow()) {
        ListViewItem row;
        row.type = ListViewItem::Type::ActiveSessions;
        row.sessionIds.push_back(id);
        edit(grouped_, edits_ ? &edits_->grouped : nullptr, 0, 0, {std::move(row)});
        return;
    }
    auto& ids = grouped_[0].sessionIds;
    const std::size_t p = partitionPoint(0, ids.size(), [&](std::size_t k) {
        return newer(listed(ids[k]).updatedAt, ids[k], at.updatedAt, id);
    });
    ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(p), id);
    activeRowChanged_ = changed_ = true;
}

void ListsInPlace::removeGrouped(std::size_t index) {
    auto* log = edits_ ? &edits_->grouped : nullptr;
    const bool headed = index > 0 && grouped_[index - 1].type == ListViewItem::Type::Header;
    const bool alone = index + 1 == grouped_.size() || grouped_[index + 1].type == ListViewItem::Type::Header;
    if (headed && alone)
        edit(grouped_, log, index - 1, 2, {});  // its day's only session: the header goes too
    else
        edit(grouped_, log, index, 1, {});
}

void ListsInPlace::insertGrouped(const std::string& id, const Placed& at) {
    auto* log = edits_ ? &edits_->grouped : nullptr;
    const std::size_t b = hasActiveRow() ? 1 : 0;
    auto before = [&](std::size_t k) {
        const std::size_t r = grouped_[k].type == ListViewItem::Type::Header && k + 1 < grouped_.size() ? k + 1 : k;
        const auto& row = grouped_[r].sessionId;
        return newer(listed(row).updatedAt, row, at.updatedAt, id);
    };
    // The row before is a session, never a header: a header is placed as its session is.
    const std::size_t p = partitionPoint(b, grouped_.size(), before);
    // Joins the previous session's run when it shares the day, else goes right after the next
    // header when that header's session shares it, else opens a new header; e.g. landing on the
    // header of day 97 with a day-97 time inserts at p + 1.
    const std::int64_t day = dayOf(at.updatedAt);
    if (p > b && dayOf(listed(grouped_[p - 1].sessionId).updatedAt) == day) {
        edit(grouped_, log, p, 0, {sessionRow(id)});
    } else if (p + 1 < grouped_.size() && grouped_[p].type == ListViewItem::Type::Header &&
               dayOf(listed(grouped_[p + 1].sessionId).updatedAt) == day) {
        edit(grouped_, log, p + 1, 0, {sessionRow(id)});
    } else {
        edit(grouped_, log, p, 0, {headerRow(dayTitle(today_, day)), sessionRow(id)});
    }
}

bool ListsInPlace::move(const std::string& id, const std::optional<Placed>& was, const std::optional<Placed>& now) {
    // Same place before and after: nothing to do; false only when an expected row could not be
    // found, before any edit.
    if (was == now) return true;
    // While set, listed(id) answers with the old place, which is what the searches compare
    // against.
    moving_ = &id;
    movingWas_ = was ? &*was : nullptr;
    std::optional<std::size_t> f, g;
    if (was) {
        f = findFlat(id, *was);
        g = was->active ? findActive(id, *was) : findGrouped(id, *was);
        if (!f || !g) {
            moving_ = nullptr;
            return false;
        }
    }
    const bool sideChanges = !was || !now || was->active != now->active;
    bool flatMoves = sideChanges, groupedMoves = sideChanges;
    if (!sideChanges) {
        // Nothing to do for a list in which it keeps its place between the same neighbours.
        const std::size_t activeEnd = (active_ > 0 ? 1 : 0) + active_;
        if (was->createdAt != now->createdAt) {
            const std::size_t b = now->active ? 1 : activeEnd + 1;
            const std::size_t e = now->active ? activeEnd : flat_.size();
            const std::size_t i = *f;
            auto rowNewer = [&](std::size_t k) {
                return newer(listed(flat_[k].value).createdAt, flat_[k].value, now->createdAt, id);
            };
            // It stays put when the row above is still newer and the row below still is not, under
            // the new creation time.
            flatMoves = !((i == b || rowNewer(i - 1)) && (i + 1 == e || !rowNewer(i + 1)));
        }
        if (was->updatedAt != now->updatedAt) {
            if (now->active) {
                const auto& ids = grouped_[0].sessionIds;
                const std::size_t i = *g;
                auto rowNewer = [&](std::size_t k) { return newer(listed(ids[k]).updatedAt, ids[k], now->updatedAt, id); };
                groupedMoves = !((i == 0 || rowNewer(i - 1)) && (i + 1 == ids.size() || !rowNewer(i + 1)));
            } else {
                const std::size_t i = *g;
                const std::size_t b = hasActiveRow() ? 1 : 0;
                auto sessionAt = [&](std::size_t k) { return grouped_[k].type == ListViewItem::Type::Session; };
                std::optional<std::size_t> prev, next;
                // The neighbours are the sessions above and below, each stepping over at most one
                // header in between.
                if (i > b) prev = sessionAt(i - 1) ? i - 1 : (i >= b + 2 ? std::optional<std::size_t>(i - 2) : std::nullopt);
                if (i + 1 < grouped_.size()) next = sessionAt(i + 1) ? i + 1 : i + 2;
                auto rowNewer = [&](std::size_t k) {
                    const auto& row = grouped_[k].sessionId;
                    return newer(listed(row).updatedAt, row, now->updatedAt, id);
                };
                // A change of day always moves it, since it must go under another header even if
                // its neighbours keep their order.
                groupedMoves = dayOf(was->updatedAt) != dayOf(now->updatedAt) || (prev && !rowNewer(*prev)) ||
                               (next && rowNewer(*next));
            }
        }
    }
    // The flat list's sides are told apart by the count of active rows, which
    // follows each step; the grouped list's by its active row.
    if (was) {
        if (flatMoves) {
            // removeFlat reads active_ for the side's bounds, so active_ is lowered only after it.
            removeFlat(*f, was->active);
            if (was->active) --active_;
        }
        if (groupedMoves) was->active ? removeActive(*g) : removeGrouped(*g);
    }
    // From here listed() answers from listedAt_ for every id, the moving one included.
    moving_ = nullptr;
    if (now) {
        if (flatMoves) {
            // insertFlat also reads active_ before it is raised, so the bounds match the rows
            // present.
            insertFlat(id, *now);
            if (now->active) ++active_;
        }
        if (groupedMoves) now->active ? insertActive(id, *now) : insertGrouped(id, *now);
    }
    return true;
}

void ListsInPlace::retitle(std::int64_t today) {
    // Each header whose title changed is replaced by a logged one-row splice; e.g. a new day turns
    // "Today" into "Yesterday".
    today_ = today;
    for (std::size_t i = hasActiveRow() ? 1 : 0; i + 1 < grouped_.size(); ++i) {
        if (grouped_[i].type != ListViewItem::Type::Header) continue;
        auto title = dayTitle(today, dayOf(listed(grouped_[i + 1].sessionId).updatedAt));
        if (title != grouped_[i].title) edit(grouped_, edits_ ? &edits_->grouped : nullptr, i, 1, {headerRow(std::move(title))});
    }
}

void ListsInPlace::finish() {
    // Reports the in-place edits of the active row as one splice replacing row 0 with its final
    // ids; if the row is gone, its removal was already logged.
    if (!activeRowChanged_) return;
    activeRowChanged_ = false;
    if (edits_ && hasActiveRow()) edits_->grouped.push_back({0, 1, {grouped_[0]}});
}

SessionsData buildSessionsData(const SessionMap& sessions) {
    SessionsData out;
    // The same shape as SessionOrder::sessionsData, built by scanning the whole map instead of
    // from the ordered sets.
    auto active = sortedBy(sessions, true, &Session::createdAt);
    auto inactive = sortedBy(sessions, false, &Session::createdAt);
    out.reserve(active.size() + inactive.size() + 2);
    if (!active.empty()) out.push_back({true, "online"});
    for (const Session* s : active) out.push_back({false, s->id});
    if (!inactive.empty()) out.push_back({true, "offline"});
    for (const Session* s : inactive) out.push_back({false, s->id});
    return out;
}

SessionListViewData buildSessionListViewData(const SessionMap& sessions, const Calendar& calendar) {
    SessionListViewData out;
    auto active = sortedBy(sessions, true, &Session::updatedAt);
    if (!active.empty()) {
        ListViewItem item;
        item.type = ListViewItem::Type::ActiveSessions;
        for (const Session* s : active) item.sessionIds.push_back(s->id);
        out.push_back(std::move(item));
    }
    auto inactive = sortedBy(sessions, false, &Session::updatedAt);
    if (inactive.empty()) return out;
    // Headers are titled against one reading of now, and the day cache relies on the rows coming
    // newest first.
    const std::int64_t today = calendar.localDay(calendar.now());
    std::optional<std::int64_t> runDay;
    DayOf dayOf(calendar);
    for (const Session* s : inactive) {
        appendByDay(out, runDay, today, dayOf(s->updatedAt), s->id);
    }
    return out;
}

}  // namespace quorvel::store
