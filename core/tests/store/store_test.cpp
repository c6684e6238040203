/*
 * Checks the session store: the flat and day-grouped session lists, built from scratch and kept up
 * to date change by change; how server session records merge with drafts, permission modes and
 * what persistence holds; full session lists applied at once, in parts or in timed steps, each
 * checked against a version taken when it was asked for; and messages, agent state, feed, friends,
 * machines, socket times and record JSON. Each test drives a StoreFixture that owns the store, its
 * persistence, a settable clock (`now`) and an io context. The helpers below turn list data and
 * message lists into plain strings, so that one equality checks both order and grouping.
 */
#include "../messages/builders.hpp"
#include "store/publication.hpp"
#include "store/session_lists.hpp"
#include "store/store.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>

using namespace quorvel;
using namespace quorvel::store;
using namespace quorvel::store::testing;
namespace mt = quorvel::messages::testing;

namespace {

// Flattens list view data into one string per row. The active block becomes "active:N", where N is
// its number of sessions, a header becomes its title, and a session row becomes its id.
std::vector<std::string> titles(const SessionListViewData& data) {
    std::vector<std::string> out;
    for (const auto& item : data) {
        switch (item.type) {
            case ListViewItem::Type::ActiveSessions: out.push_back("active:" + std::to_string(item.sessionIds.size())); break;
            case ListViewItem::Type::Header: out.push_back(item.title); break;
            case ListViewItem::Type::Session: out.push_back(item.sessionId); break;
        }
    }
    return out;
}

// Keys each session by its id. The list is taken by value so that each session can be moved into
// the map.
SessionMap mapOf(std::vector<Session> list) {
    SessionMap map;
    for (auto& s : list) map.emplace(s.id, std::move(s));
    return map;
}

// Builds a SessionTouch from its three optional fields. When only a seq is passed, updatedAt and
// thinking stay unset.
SessionTouch touch(std::optional<std::int64_t> seq, std::optional<double> updatedAt = std::nullopt,
                   std::optional<bool> thinking = std::nullopt) {
    SessionTouch t;
    t.seq = seq;
    t.updatedAt = updatedAt;
    t.thinking = thinking;
    return t;
}

// Message ids in the order the entry keeps them, which is newest first.
std::vector<std::string> ids(const SessionMessages::List& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m->id);
    return out;
}

}  // namespace

// Each case gives a UTC offset, some sessions and the rows expected under a calendar fixed at
// kNoon. For offset 0, midnight(0) is kNoon minus 12 hours, so one minute either side of it falls
// on two days. With offset 120 the same two instants read as 01:59 and 02:01 local time, which is
// one day.
TEST(StoreLists, GroupedListCutsRunsByLocalCalendarDay) {
    struct Case {
        const char* name;
        std::int64_t offsetMinutes;
        std::vector<Session> sessions;
        std::vector<std::string> expected;
    };
    // Midnight of 2026-03-10 local time, for a UTC offset in minutes.
    auto midnight = [](std::int64_t offset) { return kNoon - 12 * kHour - static_cast<double>(offset) * kMinute; };
    // A session updated two days after "now" still lands under "Today", and active sessions get
    // one block with no day headers.
    const Case cases[] = {
        {"one active, yesterday, five days ago",
         0,
         {session("live", true, kNoon - kHour), session("y", false, kNoon - kDay), session("f", false, kNoon - 5 * kDay)},
         {"active:1", "Yesterday", "y", "5 days ago", "f"}},
        {"23:59 and 00:01 fall under different headers",
         0,
         {session("late", false, midnight(0) - kMinute), session("early", false, midnight(0) + kMinute)},
         {"Today", "early", "Yesterday", "late"}},
        {"the same instants two hours east of UTC share today",
         120,
         {session("late", false, midnight(0) - kMinute), session("early", false, midnight(0) + kMinute)},
         {"Today", "early", "late"}},
        {"a run keeps newest first and one header",
         0,
         {session("a", false, kNoon - 3 * kDay - kHour), session("b", false, kNoon - 3 * kDay)},
         {"3 days ago", "b", "a"}},
        {"a clock ahead of ours reads as today",
         0,
         {session("ahead", false, kNoon + 2 * kDay)},
         {"Today", "ahead"}},
        {"active sessions newest update first, no headers",
         0,
         {session("old", true, kNoon - 2 * kDay), session("new", true, kNoon)},
         {"active:2"}},
    };
    for (const auto& c : cases) {
        auto map = mapOf(c.sessions);
        // Calendar::fixed pins "now" at kNoon, so the outcome of each case depends only on the
        // offset and the session times.
        auto data = buildSessionListViewData(map, Calendar::fixed([] { return kNoon; }, c.offsetMinutes));
        EXPECT_EQ(titles(data), c.expected) << c.name;
        // Only the case with two active sessions also checks order inside the block: "new" (kNoon)
        // comes before "old" (two days earlier).
        if (c.expected.front() == "active:2") {
            EXPECT_EQ(data.front().sessionIds, (std::vector<std::string>{"new", "old"}));
        }
    }
}

// The list asks the calendar for a day once per day, not per session: under the
// system's zones, across clock changes (one of them skipping midnight), the
// headers are the ones a per-session lookup gives.
TEST(StoreLists, DayHeadersFromDayStartsMatchAPerSessionLookup) {
    // A zone name and an instant near a clock change in that zone.
    struct Zone {
        const char* name;
        double around;  // ms: a clock change there
    };
    const Zone zones[] = {{"America/New_York", 1772953200000.0},    // 2026-03-08, spring forward
                          {"America/New_York", 1793512800000.0},    // 2026-11-01, fall back
                          {"America/Santiago", 1788667200000.0},    // 2026-09-06, midnight skipped
                          {"Australia/Lord_Howe", 1775314800000.0},  // 2026-04-05, half an hour back
                          {"UTC", kNoon}};
    // Each zone is set through TZ, and TZ is put back at the end of the iteration so that later
    // tests see the environment they started with.
    for (const auto& zone : zones) {
        const char* saved = std::getenv("TZ");
        // The old value is copied into a string before setenv runs, because setenv may overwrite
        // the string that getenv pointed at.
        const std::optional<std::string> was = saved ? std::optional<std::string>(saved) : std::nullopt;
        setenv("TZ", zone.name, 1);
        // tzset makes the C library read the new TZ before Calendar::system() is used.
        tzset();
        std::vector<Session> list;
        // 400 sessions, 17 minutes apart and centred on the change, span about 4.7 days (6783
        // minutes). That always covers at least five calendar days.
        for (int i = 0; i < 400; ++i) list.push_back(session("s" + std::to_string(i), false, zone.around + (i - 200) * 17 * kMinute));
        const auto map = mapOf(list);
        const auto system = Calendar::system();
        // Both calendars share the system's localDay and a "now" three days after the change. Only
        // fixedNow has a dayStart.
        const Calendar fixedNow{[&] { return zone.around + 3 * kDay; }, system.localDay, system.dayStart};
        // With dayStart null, this calendar has no day starts and must look up the day of each
        // session.
        const Calendar perSession{fixedNow.now, system.localDay, nullptr};
        const auto cached = buildSessionListViewData(map, fixedNow);
        EXPECT_EQ(cached, buildSessionListViewData(map, perSession)) << zone.name;
        // 400 session rows plus at least one header for each of the five or more days gives at
        // least 405 rows. No session is active, so no active block adds a row.
        EXPECT_GE(titles(cached).size(), 405u) << zone.name;  // at least five days
        if (was)
            setenv("TZ", was->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
}

// The fixture clock drives the store. refreshDayHeaders notifies the listener only when the local
// day has turned.
TEST(StoreLists, DayHeadersMoveOnWhenTheLocalDayTurns) {
    StoreFixture f;
    int changes = 0;
    f.store->setChangeListener([&] { ++changes; });
    f.store->applySessions({session("s", false, kNoon - kHour)});
    EXPECT_EQ(titles(*f.store->sessionListViewData()), (std::vector<std::string>{"Today", "s"}));
    // Counted after the apply, so that only the notifications from refreshDayHeaders are measured.
    const int afterApply = changes;

    f.now = kNoon + 11 * kHour;  // 23:00, same day: nothing to redo
    f.store->refreshDayHeaders();
    EXPECT_EQ(changes, afterApply);
    f.now = kNoon + 13 * kHour;  // 01:00 the next day
    f.store->refreshDayHeaders();
    EXPECT_EQ(titles(*f.store->sessionListViewData()), (std::vector<std::string>{"Yesterday", "s"}));
    EXPECT_GT(changes, afterApply);
}

// The lists are kept in order as sessions change; whatever the sequence of changes,
// they equal the lists built from scratch.
TEST(StoreLists, KeptInOrderIncrementallyAsFromScratch) {
    StoreFixture f;
    std::mt19937 random(7);
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    for (int step = 0; step < 400; ++step) {
        // Out of 10 values, 0 deletes a session, 1 applies a full list and 2 to 9 apply a batch.
        // That gives 10%, 10% and 80%.
        int what = pick(10);
        if (what == 0) {
            f.store->deleteSession("s" + std::to_string(pick(30)));
        } else if (what == 1) {
            std::vector<Session> all;
            // Drops about one session in four, so the full list removes the sessions it leaves
            // out.
            for (const auto& [id, s] : f.store->sessions())
                if (pick(4) != 0) all.push_back(s);
            // Passing the current version marks the list as current, so leaving a session out
            // removes it.
            f.store->applySessions(std::move(all), f.store->sessionsVersion());
        } else {
            std::vector<Session> batch;
            for (int i = pick(3) + 1; i > 0; --i)
                // Few distinct times, so that ties and day boundaries are common.
                batch.push_back(session("s" + std::to_string(pick(30)), pick(2) == 0, kNoon - pick(4) * 10 * kHour,
                                        static_cast<double>(pick(5))));
            f.store->applySessions(std::move(batch));
        }
        SCOPED_TRACE(step);
        // ASSERT stops at the first step that diverges, and SCOPED_TRACE reports which step it
        // was.
        ASSERT_EQ(*f.store->sessionsData(), buildSessionsData(f.store->sessions()));
        ASSERT_EQ(*f.store->sessionListViewData(), buildSessionListViewData(f.store->sessions(), Calendar::fixed([] { return kNoon; }, 0)));
    }
}

// An update of one session that moves nothing in the lists and keeps its place
// rebuilds no list and regroups no project.
TEST(StoreLists, AChangeThatMovesNothingRebuildsNothing) {
    StoreFixture f;
    int regroups = 0;
    f.store->setProjectsHook([&](const SessionMap&, const auto&, const auto*) { ++regroups; });
    std::vector<Session> many;
    // 50 sessions one hour apart, with every third one active.
    for (int i = 0; i < 50; ++i) many.push_back(session("s" + std::to_string(i), i % 3 == 0, kNoon - i * kHour, i));
    f.store->applySessions(many);
    EXPECT_EQ(regroups, 1);
    // Clears the changes pending from the first apply, so that the next take reports only the
    // following update.
    f.store->takeChanges();

    // Changes to thinking and to the summary leave s10 where it was, so the session is reported
    // changed but no list is rebuilt.
    Session thinking = many[10];
    thinking.thinking = true;
    thinking.metadata->as_object()["summary"] = "new title";
    f.store->applySessions({thinking});
    auto changes = f.store->takeChanges();
    EXPECT_EQ(changes.sessions, std::set<std::string>{"s10"});
    EXPECT_FALSE(changes.lists);
    EXPECT_EQ(regroups, 1);

    // A newer updatedAt moves s10 to the top, which rebuilds the lists but does not regroup
    // projects.
    Session touched = many[10];
    touched.updatedAt = kNoon + kMinute;  // to the top of the grouped list
    f.store->applySessions({touched});
    EXPECT_TRUE(f.store->takeChanges().lists);
    EXPECT_EQ(regroups, 1);

    // A new path regroups projects. Applying the same record again after a machine arrives
    // regroups once more.
    Session moved = many[10];
    moved.metadata->as_object()["path"] = "/elsewhere";
    f.store->applySessions({moved});
    EXPECT_EQ(regroups, 2);
    f.store->applyMachines({machine("box", true)});
    f.store->applySessions({moved});
    EXPECT_EQ(regroups, 3);  // machine metadata reaches the projects
}

// A separator comes before each group that has sessions. "b", given 5, comes before "a", given 1,
// and an empty map yields no rows at all, not even separators.
TEST(StoreLists, FlatListHasSeparatorsOnlyForNonEmptyGroups) {
    auto both = buildSessionsData(mapOf({session("a", true, 0, 1), session("b", true, 0, 5), session("c", false, 0, 3)}));
    EXPECT_EQ(both, (SessionsData{{true, "online"}, {false, "b"}, {false, "a"}, {true, "offline"}, {false, "c"}}));
    auto offline = buildSessionsData(mapOf({session("c", false)}));
    EXPECT_EQ(offline, (SessionsData{{true, "offline"}, {false, "c"}}));
    EXPECT_TRUE(buildSessionsData({}).empty());
}

// Presence is the activeAt number for an inactive session and "online" for an active one. Without
// a mode from the server, sandbox.enabled true gives "bypassPermissions" and false gives
// "default".
TEST(Store, PresenceAndPermissionModeRules) {
    StoreFixture f;
    Session asleep = session("asleep");
    asleep.activeAt = 1'700'000'000'000.0;
    Session sandboxed = session("sandboxed");
    sandboxed.metadata = json::parse(R"({"path":"/p","sandbox":{"enabled":true}})");
    Session sandboxOff = session("sandboxOff");
    sandboxOff.metadata = json::parse(R"({"path":"/p","sandbox":{"enabled":false}})");
    Session withMode = session("withMode");
    withMode.permissionMode = "acceptEdits";
    f.store->applySessions({asleep, session("live", true), sandboxed, sandboxOff, withMode});

    auto s = [&](const char* id) { return f.store->session(id); };
    EXPECT_EQ(s("asleep")->presence(), json::value(1'700'000'000'000.0));
    EXPECT_EQ(s("live")->presence(), json::value("online"));
    EXPECT_EQ(s("sandboxed")->permissionMode, "bypassPermissions");
    EXPECT_EQ(s("sandboxOff")->permissionMode, "default");
    EXPECT_EQ(s("withMode")->permissionMode, "acceptEdits");

    // A mode chosen on the screen survives a server record that has none, or "default".
    f.store->updateSessionPermissionMode("asleep", "plan");
    Session again = session("asleep");
    again.permissionMode = "default";
    f.store->applySessions({again});
    EXPECT_EQ(s("asleep")->permissionMode, "plan");
    // Persistence holds only the modes that are not "default". "live" and "sandboxOff" are absent.
    EXPECT_EQ(f.persistence.loadSessionPermissionModes(), json::parse(R"({"asleep":"plan","sandboxed":"bypassPermissions","withMode":"acceptEdits"})"));
}

// Drafts that hold only whitespace count as no draft, and drafts for sessions the store does not
// know are dropped. After a restart, persisted drafts and modes are used only by the first load.
TEST(Store, PersistedDraftsAndModesApplyOnlyToTheFirstLoad) {
    StoreFixture f;
    f.store->applySessions({session("a"), session("b")});
    f.store->updateSessionDraft("a", "half a thought");
    f.store->updateSessionDraft("b", "   \n");  // blank: no draft
    f.store->updateSessionPermissionMode("a", "plan");
    f.store->updateSessionDraft("unknown", "ignored");
    EXPECT_EQ(f.store->session("b")->draft, std::nullopt);
    EXPECT_EQ(f.persistence.loadSessionDrafts(), json::parse(R"({"a":"half a thought"})"));

    // A new store over the same persistence, so the next apply is a first load again.
    f.restart();
    // Drafts of sessions that are not in this first load still wait in persistence.
    f.persistence.saveSessionDrafts(json::object{{"a", "half a thought"}, {"late", "stored"}});
    Session fromServer = session("a");
    fromServer.draft = "server's";
    // On the first load the persisted draft wins over the draft in the server record.
    f.store->applySessions({fromServer});
    EXPECT_EQ(f.store->session("a")->draft, "half a thought");
    EXPECT_EQ(f.store->session("a")->permissionMode, "plan");

    // Later loads keep the in-store draft and ignore persistence.
    f.store->updateSessionDraft("a", "edited");
    // "late" is not in the store's first load, so its stored draft is not applied on this later
    // load.
    f.store->applySessions({session("a"), session("late")});
    EXPECT_EQ(f.store->session("a")->draft, "edited");
    EXPECT_EQ(f.store->session("late")->draft, std::nullopt);
}

// Deleting a session removes its record, messages, git status, its rows in both lists and its
// persisted draft and mode. The deletion shows up as a removed session, a list change and a git
// status change.
TEST(Store, DeleteSessionRemovesEverythingOfIt) {
    StoreFixture f;
    f.store->applySessions({session("gone"), session("kept", true)});
    f.store->updateSessionDraft("gone", "text");
    f.store->updateSessionPermissionMode("gone", "yolo");
    f.store->applyMessages("gone", {mt::userMsg("u1", 1, "hi")});
    f.store->applyGitStatus("gone", json::object{{"branch", "main"}});
    f.store->takeChanges();

    f.store->deleteSession("gone");
    EXPECT_EQ(f.store->session("gone"), nullptr);
    EXPECT_EQ(f.store->sessionMessages("gone"), nullptr);
    EXPECT_EQ(f.store->gitStatus("gone"), nullptr);
    EXPECT_EQ(*f.store->sessionsData(), (SessionsData{{true, "online"}, {false, "kept"}}));
    EXPECT_EQ(titles(*f.store->sessionListViewData()), (std::vector<std::string>{"active:1"}));
    EXPECT_EQ(f.persistence.loadSessionDrafts(), json::object{});
    EXPECT_EQ(f.persistence.loadSessionPermissionModes(), json::object{});
    auto changes = f.store->takeChanges();
    EXPECT_EQ(changes.removedSessions, std::set<std::string>{"gone"});
    EXPECT_TRUE(changes.lists);
    EXPECT_EQ(changes.gitStatus, std::set<std::string>{"gone"});
}

// A full list from the server is the whole set; a partial one (an update) only adds.
TEST(Store, FullSessionListReplacesTheSetWithWhatIsKeptForEachSession) {
    // A first full list that is current keeps the persisted draft of "a" and prunes persisted
    // entries for sessions that are not listed ("long-gone").
    StoreFixture f;
    f.persistence.saveSessionDrafts(json::object{{"a", "kept draft"}, {"long-gone", "stale"}});
    f.persistence.saveSessionPermissionModes(json::object{{"long-gone", "plan"}});
    f.store->applySessions({session("a"), session("gone", true), session("b")}, f.store->sessionsVersion());
    EXPECT_EQ(f.store->session("a")->draft, "kept draft");
    EXPECT_EQ(f.persistence.loadSessionDrafts(), json::parse(R"({"a":"kept draft"})"));
    EXPECT_EQ(f.persistence.loadSessionPermissionModes(), json::object{});

    f.store->updateSessionDraft("gone", "text");
    f.store->updateSessionPermissionMode("gone", "plan");
    f.store->applyMessages("gone", {mt::userMsg("u1", 1, "hi")});
    f.store->applyGitStatus("gone", json::object{{"branch", "main"}});
    // A list given without a version is an update: it only adds or replaces, so "gone" survives.
    f.store->applySessions({session("c")});  // an update names one session: nothing goes
    EXPECT_NE(f.store->session("gone"), nullptr);
    f.store->takeChanges();

    // This time "gone" is left out of a current full list, so its messages and git status go with
    // it. The removal is not reported as a message change.
    f.store->applySessions({session("a"), session("b"), session("c")}, f.store->sessionsVersion());
    EXPECT_EQ(f.store->session("gone"), nullptr);
    EXPECT_EQ(f.store->sessionMessages("gone"), nullptr);
    EXPECT_EQ(f.store->gitStatus("gone"), nullptr);
    EXPECT_EQ(f.store->sessions().size(), 3u);
    EXPECT_EQ(f.store->session("a")->draft, "kept draft");
    EXPECT_EQ(f.persistence.loadSessionDrafts(), json::parse(R"({"a":"kept draft"})"));
    EXPECT_EQ(f.persistence.loadSessionPermissionModes(), json::object{});
    auto changes = f.store->takeChanges();
    EXPECT_EQ(changes.removedSessions, std::set<std::string>{"gone"});
    EXPECT_EQ(changes.gitStatus, std::set<std::string>{"gone"});
    EXPECT_FALSE(changes.messages.contains("gone"));
    EXPECT_TRUE(changes.lists);

    // An answer that left the server before later updates does not undo them:
    // a session created meanwhile stays, one deleted meanwhile does not come back.
    const auto asked = f.store->sessionsVersion();
    f.store->applySessions({session("created-meanwhile")});
    f.store->deleteSession("b");
    f.store->applySessions({session("a"), session("b"), session("c")}, asked);
    EXPECT_NE(f.store->session("created-meanwhile"), nullptr);
    EXPECT_EQ(f.store->session("b"), nullptr);
    EXPECT_NE(f.store->session("c"), nullptr);

    // An empty current full list empties the store and the flat list.
    f.store->applySessions({}, f.store->sessionsVersion());
    EXPECT_TRUE(f.store->sessions().empty());
    EXPECT_TRUE(f.store->sessionsData()->empty());
}

// A long list applied in parts over several turns ends where the same list
// applied at once ends, with updates arriving between the parts.
TEST(Store, FullListInPartsEndsAsTheListAppliedAtOnce) {
    // Builds the same history twice: once with the full list applied at once and once with it
    // applied in three parts with a touch in between. It returns the fixture so that both results
    // can be compared afterwards.
    auto run = [](bool inParts) {
        auto f = std::make_unique<StoreFixture>();
        f->store->applySessions({session("old"), session("b", true)});
        f->store->applyGitStatus("old", json::object{{"branch", "main"}});
        f->store->takeChanges();
        // Taken before "created-meanwhile" is added and "b" is deleted, so both runs treat the
        // list as older than those updates.
        const auto asked = f->store->sessionsVersion();
        f->store->applySessions({session("created-meanwhile")});
        f->store->deleteSession("b");
        std::vector<Session> list{session("a", true, kNoon - kHour), session("b"), session("c", false, kNoon - kDay),
                                  session("late", false, kNoon - 2 * kDay)};
        if (!inParts) {
            f->store->applySessions(std::move(list), asked);
        } else {
            f->store->beginSessionList(asked);
            f->store->addSessionListPart({list[0], list[1]});
            f->store->touchSession("created-meanwhile", touch(9));  // an update between parts
            f->store->addSessionListPart({list[2]});
            f->store->addSessionListPart({list[3]});
            f->store->endSessionList();
        }
        return f;
    };
    auto once = run(false);
    auto parts = run(true);
    std::vector<std::string> onceIds, partsIds;
    for (const auto& [id, s] : once->store->sessions()) onceIds.push_back(id);
    for (const auto& [id, s] : parts->store->sessions()) partsIds.push_back(id);
    // "a", "c" and "late" come from the list and "created-meanwhile" from the update in between.
    // "b" stays deleted and "old" is removed.
    EXPECT_EQ(partsIds, (std::vector<std::string>{"a", "c", "created-meanwhile", "late"}));
    EXPECT_EQ(partsIds, onceIds);
    EXPECT_EQ(parts->store->gitStatus("old"), nullptr);
    EXPECT_EQ(*parts->store->sessionsData(), *once->store->sessionsData());
    EXPECT_EQ(*parts->store->sessionListViewData(), *once->store->sessionListViewData());
    EXPECT_EQ(parts->persistence.loadSessionDrafts(), once->persistence.loadSessionDrafts());
    // Both "b" and "old" are reported as removed.
    EXPECT_EQ(parts->store->takeChanges().removedSessions, (std::set<std::string>{"b", "old"}));

    // A first load keeps what the device holds for sessions of any part, and
    // forgets what it holds for sessions no longer listed.
    StoreFixture first;
    first.persistence.saveSessionDrafts(json::object{{"late", "kept draft"}, {"long-gone", "stale"}});
    first.store->beginSessionList(first.store->sessionsVersion());
    first.store->addSessionListPart({session("a")});
    first.store->addSessionListPart({session("late")});
    first.store->endSessionList();
    EXPECT_EQ(first.store->session("late")->draft, "kept draft");
    EXPECT_EQ(first.persistence.loadSessionDrafts(), json::parse(R"({"late":"kept draft"})"));
}

// The end of a long list goes in steps too; an update between them wins over
// the list, whether the removal walk had passed its session or not.
TEST(Store, AListsEndInStepsSeesUpdatesMadeBetweenThem) {
    // 600 unlisted sessions are named with zero padding ("x000" to "x599"), so their string order
    // is their numeric order. The list names only "a", so ending it must walk and remove the rest.
    StoreFixture f;
    std::vector<Session> unlisted;
    for (int i = 0; i < 600; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "x%03d", i);
        unlisted.push_back(session(id, false, kNoon - i * kMinute));
    }
    f.store->applySessions(std::move(unlisted));
    f.store->beginSessionList(f.store->sessionsVersion());
    f.store->addSessionListPart({session("a", true)});
    int steps = 0;
    // A zero time budget lets each step do as little as possible, so the end takes several steps.
    // Each step returns false until the end is finished.
    while (!f.store->endSessionListStep(std::chrono::steady_clock::duration::zero()))
        if (++steps == 1) f.store->applySessions({session("x100"), session("x500")});  // walked past, and not yet
    EXPECT_GT(steps, 2);
    std::vector<std::string> ids;
    for (const auto& [id, s] : f.store->sessions()) ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "x100", "x500"}));
    EXPECT_EQ(*f.store->sessionsData(), buildSessionsData(f.store->sessions()));
    EXPECT_EQ(*f.store->sessionListViewData(), buildSessionListViewData(f.store->sessions(), Calendar::fixed([] { return kNoon; }, 0)));
    // 600 unlisted sessions minus the two updated in between gives 598 removals.
    EXPECT_EQ(f.store->takeChanges().removedSessions.size(), 598u);
}

// Activity moves a few fields of the stored record: the lists follow, and the
// patch carries those fields alone unless the whole record changed too.
TEST(Store, ActivityMovesItsFieldsAndIsPublishedWithoutTheRecord) {
    // "busy" starts an hour older than "other". Touching it with updatedAt kNoon puts it first in
    // the active block, while its agentState stays the same.
    StoreFixture f;
    Session busy = session("busy", true, kNoon - kHour);
    busy.agentState = json::parse(R"({"completedRequests":{"t1":{"tool":"Bash","status":"approved"}}})");
    f.store->applySessions({busy, session("other", true, kNoon - kMinute)});
    f.store->takeChanges();

    // touchSession returns false when it does not know the session.
    EXPECT_FALSE(f.store->touchSession("unknown", touch(1)));
    ASSERT_TRUE(f.store->touchSession("busy", touch(7, kNoon, true)));
    const Session& s = *f.store->session("busy");
    EXPECT_EQ(s.seq, 7);
    EXPECT_TRUE(s.thinking);
    EXPECT_EQ(s.agentState, busy.agentState);
    EXPECT_EQ(f.store->sessionListViewData()->front().sessionIds, (std::vector<std::string>{"busy", "other"}));
    auto changes = f.store->takeChanges();
    // A touch alone is reported as activity, not as a changed record. The patch then carries only
    // id and the touched fields in "activity" and leaves upserts empty.
    EXPECT_TRUE(changes.sessions.empty());
    EXPECT_EQ(changes.sessionActivity, std::set<std::string>{"busy"});
    EXPECT_TRUE(changes.lists);
    auto patch = changesJson(*f.store, changes);
    const auto& part = patch.at("sessions").as_object();
    EXPECT_TRUE(part.at("upserts").as_array().empty());
    const auto& fields = part.at("activity").as_array().at(0).as_object();
    EXPECT_EQ(fields.at("id"), "busy");
    EXPECT_EQ(fields.at("seq"), 7);
    EXPECT_EQ(fields.at("thinking"), true);
    EXPECT_FALSE(fields.contains("agentState"));

    // Still first: a newer time that moves nothing rebuilds no list.
    f.store->touchSession("busy", touch(std::nullopt, kNoon + kMinute));
    EXPECT_FALSE(f.store->takeChanges().lists);

    // A whole record in the same turn goes whole, once.
    f.store->touchSession("busy", touch(8));
    f.store->updateSessionModelMode("busy", "opus");
    changes = f.store->takeChanges();
    EXPECT_EQ(changes.sessions, std::set<std::string>{"busy"});
    EXPECT_TRUE(changes.sessionActivity.empty());
    EXPECT_FALSE(changesJson(*f.store, changes).at("sessions").as_object().contains("activity"));
}

TEST(Store, MessagesAreReducedNewestFirstAndReportChanges) {
    // The first batch makes three messages: the user message and one per tool call. They are
    // stored newest first, so "hello" (time 10) is last.
    StoreFixture f;
    f.store->applySessions({session("s")});
    messages::AgentEvent ready;
    ready.type = messages::AgentEvent::Type::Ready;
    auto first = f.store->applyMessages("s", {mt::userMsg("u1", 10, "hello"),
                                              mt::agentMsg("a1", 20, {mt::call("t1", "Grep"), mt::call("t2", "Edit")})});
    EXPECT_FALSE(first.hasReadyEvent);
    const SessionMessages* entry = f.store->sessionMessages("s");
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->isLoaded);
    ASSERT_EQ(entry->messages().size(), 3u);
    EXPECT_EQ(entry->messages().back()->text, "hello");

    // A tool result changes only its call.
    auto second = f.store->applyMessages("s", {mt::agentMsg("a2", 30, {mt::result("t1", "found")})});
    ASSERT_EQ(second.changed.size(), 1u);
    EXPECT_EQ((*f.store->message("s", second.changed[0]))->tool->state, messages::ToolState::Completed);
    EXPECT_EQ(f.store->sessionMessages("s")->messages().size(), 3u);

    // hasReadyEvent is set only by the batch that contains the Ready event.
    auto third = f.store->applyMessages("s", {mt::eventMsg("e1", 40, ready)});
    EXPECT_TRUE(third.hasReadyEvent);

    // isMutableToolCall answers true when it cannot tell, which is when the session has no
    // messages or the tool id is unknown. For known calls it depends on the tool: Grep reads, Edit
    // writes.
    struct Case { const char* session; const char* toolUseId; bool mutating; };
    const Case cases[] = {
        {"none", "t1", true},  // no messages entry
        {"s", "unknown", true},
        {"s", "t1", false},  // Grep
        {"s", "t2", true},   // Edit
    };
    for (const auto& c : cases)
        EXPECT_EQ(f.store->isMutableToolCall(c.session, c.toolUseId), c.mutating) << c.session << "/" << c.toolUseId;
}

// The reducer reruns only for an agentStateVersion greater than the one last seen. Its pending
// requests then appear as tool messages.
TEST(Store, AgentStateChangesRerunTheReducerOnlyWhenNewer) {
    StoreFixture f;
    Session s = session("s");
    s.agentState = json::object{};
    s.agentStateVersion = 1;
    f.store->applySessions({s});
    // Marks the conversation as loaded with no messages, so the next agent state is reduced into
    // an entry that exists.
    f.store->applyMessagesLoaded("s");
    EXPECT_TRUE(f.store->sessionMessages("s")->messages().empty());

    Session asking = s;
    asking.agentState = json::parse(R"({"requests":{"p1":{"tool":"Bash","arguments":{"command":"ls"},"createdAt":5}}})");
    asking.agentStateVersion = 2;
    f.store->takeChanges();
    f.store->applySessions({asking});
    ASSERT_EQ(f.store->sessionMessages("s")->messages().size(), 1u);
    EXPECT_EQ(f.store->sessionMessages("s")->messages()[0]->tool->name, "Bash");
    EXPECT_EQ(f.store->takeChanges().messages.at("s").size(), 1u);

    // The same version again is not news.
    Session stale = asking;
    stale.agentState = json::object{};
    f.store->applySessions({stale});
    EXPECT_TRUE(f.store->takeChanges().messages.empty());

    // An empty conversation with a pending request shows it once loaded.
    Session other = asking;
    other.id = "other";
    f.store->applySessions({other});
    f.store->applyMessagesLoaded("other");
    EXPECT_EQ(f.store->sessionMessages("other")->messages().size(), 1u);
    EXPECT_TRUE(f.store->sessionMessages("other")->isLoaded);
}

TEST(Store, ServerRecordsKeepWhatTheConversationAndScreenAdded) {
    StoreFixture f;
    f.store->applySessions({session("s")});
    f.store->updateSessionModelMode("s", "opus");
    messages::NormalizedMessage withUsage = mt::agentMsg("a1", 20, {mt::call("t", "TodoWrite", R"({"todos":[{"content":"x"}]})")});
    withUsage.usage = json::object{{"input_tokens", 10}, {"output_tokens", 5}};
    f.store->applyMessages("s", {withUsage});
    ASSERT_TRUE(f.store->session("s")->todos.has_value());
    ASSERT_TRUE(f.store->session("s")->latestUsage.has_value());

    Session refetched = session("s");
    refetched.thinking = false;
    f.store->applySessions({refetched});
    EXPECT_EQ(f.store->session("s")->modelMode, "opus");
    EXPECT_TRUE(f.store->session("s")->todos.has_value());
    EXPECT_EQ(f.store->session("s")->latestUsage->inputTokens, 10);
}

// A random test with seed 7. Every third round applies 50 messages and the other rounds apply 1 to
// 4. truth records each id with its time when first seen, and the result must match truth
// stable-sorted by time, newest first.
TEST(Store, MessageOrderIsStableAcrossBatchesOfAnySize) {
    // Equal times keep first-seen order; replacing a message keeps its place; a
    // large batch is merged, a small one inserted: both give the sorted list.
    std::mt19937 rng(7);
    SessionMessages entry;
    std::vector<std::pair<double, std::string>> truth;  // (time, id) in first-seen order
    int next = 0;
    for (int round = 0; round < 40; ++round) {
        std::vector<MessagePtr> batch;
        int size = round % 3 == 0 ? 50 : 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < size; ++i) {
            auto m = std::make_shared<messages::Message>();
            // About one message in four reuses a known id with its original time, so that
            // replacement is tested without moving the message.
            if (!truth.empty() && rng() % 4 == 0) {
                m->id = truth[rng() % truth.size()].second;  // a change of a known message
                for (auto& [t, id] : truth)
                    if (id == m->id) m->createdAt = t;
            } else {
                m->id = "m" + std::to_string(next++);
                m->createdAt = static_cast<double>(rng() % 30);
                truth.emplace_back(m->createdAt, m->id);
            }
            // The text marks the round, so a replacement differs from the message it replaces.
            m->text = "r" + std::to_string(round);
            batch.push_back(m);
        }
        entry.upsert(batch);
    }
    std::vector<std::pair<double, std::string>> expected = truth;
    // stable_sort keeps first-seen order among messages with equal times, which is the order the
    // entry must keep.
    std::stable_sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.first > b.first; });
    std::vector<std::string> expectedIds;
    for (auto& [t, id] : expected) expectedIds.push_back(id);
    EXPECT_EQ(ids(entry.messages()), expectedIds);
    EXPECT_EQ(entry.messagesMap().size(), truth.size());
    // The map and the list must hold the same message object for each id.
    for (const auto& m : entry.messages()) EXPECT_EQ(entry.messagesMap().at(m->id), m);
}

// Feed items are kept newest counter first. head is the cursor of the newest item and tail the
// cursor of the oldest. Items are deduplicated by id, and a new id with a repeat key already
// listed replaces the item that has that key.
TEST(Store, FeedItemsWithRepeatKeys) {
    auto item = [](std::string id, std::int64_t counter, std::optional<std::string> repeatKey = {}) {
        FeedItem i;
        i.id = std::move(id);
        i.cursor = "0-" + std::to_string(counter);
        i.counter = counter;
        i.repeatKey = std::move(repeatKey);
        return i;
    };
    auto listed = [](const Store& s) {
        std::vector<std::string> out;
        for (const auto& i : s.feed().items) out.push_back(i.id);
        return out;
    };
    StoreFixture f;
    // Even an empty batch marks the feed as loaded.
    f.store->applyFeedItems({});
    EXPECT_TRUE(f.store->feed().loaded);
    EXPECT_TRUE(f.store->feed().items.empty());

    f.store->applyFeedItems({item("a", 5, "req:u1"), item("b", 7), item("c", 3)});
    // Counters 7, 5 and 3 give the order b, a, c.
    EXPECT_EQ(listed(*f.store), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(f.store->feed().head, "0-7");
    EXPECT_EQ(f.store->feed().tail, "0-3");

    // Already listed, with or without its repeat key: kept once.
    f.store->applyFeedItems({item("a", 5, "req:u1"), item("b", 7)});
    EXPECT_EQ(listed(*f.store), (std::vector<std::string>{"b", "a", "c"}));

    // A new item with a listed repeat key replaces that item.
    f.store->applyFeedItems({item("d", 9, "req:u1")});
    EXPECT_EQ(listed(*f.store), (std::vector<std::string>{"d", "b", "c"}));
    EXPECT_EQ(f.store->feed().head, "0-9");
}

// A relationship update names the other user as toUser when it is outgoing and as fromUser when it
// is incoming. Status "none" removes that user from friends.
TEST(Store, FriendsFollowRelationshipUpdates) {
    StoreFixture f;
    f.store->applyFriends({json::object{{"id", "u1"}, {"status", "friend"}}});
    auto update = [](const char* text) { return json::parse(text).as_object(); };
    // Outgoing: the other side is `toUserId` with `toUser`.
    f.store->applyRelationshipUpdate(update(
        R"({"fromUserId":"me","toUserId":"u2","status":"requested","action":"created","toUser":{"id":"u2","status":"requested"}})"));
    // Incoming: the other side is `fromUserId` with `fromUser`.
    f.store->applyRelationshipUpdate(update(
        R"({"fromUserId":"u3","toUserId":"me","status":"pending","action":"created","fromUser":{"id":"u3","status":"pending"}})"));
    f.store->applyRelationshipUpdate(update(R"({"fromUserId":"u1","toUserId":"me","status":"none","action":"updated"})"));
    EXPECT_TRUE(f.store->friendsLoaded());
    EXPECT_FALSE(f.store->friends().contains("u1"));
    EXPECT_EQ(f.store->friendsWithStatus("requested").size(), 1u);
    EXPECT_EQ(f.store->friendsWithStatus("pending").size(), 1u);
}

// allMachines is empty until applyReady runs. After that it lists only active machines, m3 (given
// 3) before m1 (given 1).
TEST(Store, MachinesMergeOrReplaceAndListOnlyActiveOnesWhenReady) {
    StoreFixture f;
    f.store->applyMachines({machine("m1", true, 1), machine("m2", false, 2), machine("m3", true, 3)});
    EXPECT_TRUE(f.store->allMachines().empty());  // not ready yet
    f.store->applyReady();
    auto listed = f.store->allMachines();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]->id, "m3");
    EXPECT_EQ(listed[1]->id, "m1");

    f.store->applyMachines({machine("m4", true)});
    EXPECT_EQ(f.store->machines().size(), 4u);
    f.store->takeChanges();
    // With replace set, the given machines become the whole set and every other machine is
    // reported as removed.
    f.store->applyMachines({machine("m4", true)}, /*replace=*/true);
    EXPECT_EQ(f.store->machines().size(), 1u);
    EXPECT_EQ(f.store->takeChanges().removedMachines, (std::set<std::string>{"m1", "m2", "m3"}));
}

// Socket status changes record the fixture clock: connected sets lastConnectedAt and error sets
// lastDisconnectedAt. Realtime mode changes wait on the io context unless they are marked
// immediate.
TEST(Store, SocketTimesAndDebouncedVoiceMode) {
    StoreFixture f;
    f.now = 1000;
    f.store->setSocketStatus(net::SocketStatus::connected);
    f.now = 2000;
    f.store->setSocketStatus(net::SocketStatus::error);
    EXPECT_EQ(f.store->socket().lastConnectedAt, 1000);
    EXPECT_EQ(f.store->socket().lastDisconnectedAt, 2000);

    f.store->setRealtimeMode(RealtimeMode::speaking);
    EXPECT_EQ(f.store->realtimeMode(), RealtimeMode::idle);  // not before 150 ms
    // Running the io context fires the pending debounce and applies "speaking".
    f.io.run();
    EXPECT_EQ(f.store->realtimeMode(), RealtimeMode::speaking);

    // A newer change cancels the pending one; so does clearing.
    f.store->setRealtimeMode(RealtimeMode::idle);
    // The immediate change applies at once and cancels the pending "idle", so running the io
    // context afterwards leaves "speaking".
    f.store->setRealtimeMode(RealtimeMode::speaking, /*immediate=*/true);
    // restart lets the io context run again after its earlier run returned.
    f.io.restart();
    f.io.run();
    EXPECT_EQ(f.store->realtimeMode(), RealtimeMode::speaking);
    f.store->setRealtimeMode(RealtimeMode::idle);
    // Clearing drops the pending "idle", so the mode stays "speaking".
    f.store->clearRealtimeModeDebounce();
    f.io.restart();
    f.io.run();
    EXPECT_EQ(f.store->realtimeMode(), RealtimeMode::speaking);

    // A store dropped with a pending change is not touched afterwards.
    f.store->setRealtimeMode(RealtimeMode::idle);
    // The store is destroyed while a change is still pending. The test passes if the later run
    // does not touch the destroyed store.
    f.store.reset();
    f.io.restart();
    f.io.run();
}

// Fields the record does not model, such as lastMessage and seq2, survive a round trip through
// fromJson and toJson. toJson also writes the derived presence and permissionMode.
TEST(StoreRecords, UnknownServerFieldsRideAlong) {
    auto raw = json::parse(R"({"id":"s","seq":3,"createdAt":1,"updatedAt":2,"active":true,"activeAt":2,
        "metadata":{"path":"/p"},"metadataVersion":4,"agentState":null,"agentStateVersion":0,
        "dataEncryptionKey":null,"lastMessage":{"x":1},"seq2":"kept"})").as_object();
    Session s = Session::fromJson(raw);
    EXPECT_EQ(s.seq, 3);
    // A null agentState reads as no value.
    EXPECT_FALSE(s.agentState.has_value());
    auto out = toJson(s);
    EXPECT_EQ(out.at("lastMessage"), json::parse(R"({"x":1})"));
    EXPECT_EQ(out.at("seq2"), "kept");
    EXPECT_EQ(out.at("presence"), "online");
    EXPECT_EQ(out.at("permissionMode"), "default");

    // A field of the wrong type reads as its default: the string "yes" for active gives false, and
    // the non-integer 1.5 for daemonStateVersion gives 0.
    auto m = Machine::fromJson(json::parse(R"({"id":"m","active":"yes","daemonStateVersion":1.5,"extra":[1]})").as_object());
    EXPECT_FALSE(m.active);  // wrong type reads as the default
    EXPECT_EQ(m.daemonStateVersion, 0);
    EXPECT_EQ(toJson(m).at("extra"), json::parse("[1]"));
}
