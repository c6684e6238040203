/*
 * Checks how a store's changes reach connected pages through a Publication: full snapshots, one
 * batched patch per run of the io loop, list rows spliced in place or sent in parts, message
 * subscriptions with paging and merged sub-agent trees, reset when the store is swapped, and the
 * bridge serving all of it per client. The fixture attaches a Publication to its store with a send
 * callback that records each event and feeds list changes to a PageLists model of a page. Changes
 * are queued by store calls and only sent when turn() runs the posted flush, so tests change first
 * and turn after. PageLists and Page replay what a page would do with the events, so each test
 * compares that replayed state with a full rebuild or with the store's own JSON.
 */
#include "../messages/builders.hpp"
#include "../temp_dir.hpp"
#include "app/core_app.hpp"
#include "store/publication.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>

using namespace quorvel;
using namespace quorvel::store;
using namespace quorvel::store::testing;
namespace mt = quorvel::messages::testing;

namespace {

// One call of the send callback. In these tests store.changed arrives with no client, while
// messages.changed names the subscribing client.
struct Sent {
    std::optional<Publication::ClientId> client;
    std::string event;
    json::value data;
};

// The session lists as a page keeps them: the shown ones, and the parts of a
// long change gathered aside until its last.
struct PageLists {
    // Lists version the page holds; take() ignores any change whose `to` is not above it.
    std::uint64_t version = 0;
    json::value flat, grouped;
    // Copies of the flat and grouped lists that receive the splices of a change still in progress;
    // unset between changes, so the shown lists stay untouched until its last part.
    std::optional<std::pair<json::array, json::array>> pending;
    // parts counts every part taken; longestPart is the most rows inserted by one part, which
    // tests zero to measure a window of turns.
    std::size_t parts = 0, longestPart = 0;

    // Replaces both lists and the version from a snapshot and drops any half-taken change, so the
    // next part must start from the snapshot's version.
    void load(const json::object& snapshot) {
        version = snapshot.at("listsVersion").to_number<std::uint64_t>();
        flat = snapshot.at("sessionsData");
        grouped = snapshot.at("sessionListViewData");
        pending.reset();
    }
    // Applies each splice in order: erase `remove` rows at `at`, then insert the new rows there.
    // Example: [x,y,z] with at 1, remove 1, insert [p,q] becomes [x,p,q,z] and counts 2. Only
    // inserted rows are counted, so a pure removal costs nothing toward longestPart.
    static std::size_t splice(json::array& list, const json::value& splices) {
        std::size_t rows = 0;
        for (const auto& s : splices.as_array()) {
            const auto at = s.at("at").to_number<std::size_t>();
            const auto remove = s.at("remove").to_number<std::size_t>();
            const auto& insert = s.at("insert").as_array();
            EXPECT_LE(at + remove, list.size());
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(at), list.begin() + static_cast<std::ptrdiff_t>(at + remove));
            list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), insert.begin(), insert.end());
            rows += insert.size();
        }
        return rows;
    }
    // A stale or repeated change (to ≤ version) is dropped. The first part of a new change must
    // start at the held version and be part 0; every part splices the pending copies, and only the
    // part with more false swaps them in and moves the version to `to`.
    void take(const json::object& lists) {
        const auto to = lists.at("to").to_number<std::uint64_t>();
        if (to <= version) return;
        if (!pending) {
            EXPECT_EQ(lists.at("from").to_number<std::uint64_t>(), version);
            EXPECT_EQ(lists.at("part").to_number<std::uint64_t>(), 0u);
            // A list that is not yet an array, as before any snapshot, starts the copy empty.
            auto copy = [](const json::value& v) { return v.is_array() ? v.as_array() : json::array{}; };
            pending.emplace(copy(flat), copy(grouped));
        }
        const std::size_t rows = splice(pending->first, lists.at("sessionsData")) + splice(pending->second, lists.at("sessionListViewData"));
        ++parts;
        longestPart = std::max(longestPart, rows);
        // More parts follow: keep the pending copies and leave the shown lists as they were.
        if (lists.at("more").as_bool()) return;
        flat = std::move(pending->first);
        grouped = std::move(pending->second);
        version = to;
        pending.reset();
    }
};

// io, store, now and make come from StoreFixture.
struct PublicationFixture : StoreFixture {
    std::vector<Sent> sent;
    PageLists page;
    // sent and page are declared first, so they are built before the publication whose callback
    // writes to them. The callback updates the page model before recording the event, so a test
    // reading page after a turn sees that event applied.
    Publication publication{io.get_executor(), [this](std::optional<Publication::ClientId> client,
                                                      std::string_view event, json::value data) {
                                if (event == "store.changed" && data.as_object().contains("lists"))
                                    page.take(data.at("lists").as_object());
                                sent.push_back({client, std::string(event), std::move(data)});
                            }};
    PublicationFixture() {
        publication.attach(store.get());
        // Attaching may itself send (a reset does, see below), so events from setup are cleared
        // and tests count only their own.
        sent.clear();
    }
    // The lists a full rebuild gives, as the pages read them.
    json::value rebuiltFlat() const { return toJson(buildSessionsData(store->sessions())); }
    // Built with a calendar fixed to the fixture's now, so day headers match what the store
    // computes after a test moves the clock.
    json::value rebuiltGrouped() const {
        return toJson(buildSessionListViewData(store->sessions(), Calendar::fixed([this] { return now; }, 0)));
    }
    // Lets the posted flush run.
    std::vector<Sent> turn() {
        // run() returns once the loop is out of work and leaves it stopped; restart() is needed
        // for each later turn. exchange() hands back the events and empties sent.
        io.restart();
        io.run();
        return std::exchange(sent, {});
    }
};

// A touch that sets only updatedAt, leaving other fields unset.
SessionTouch updatedTo(double at) {
    SessionTouch touch;
    touch.updatedAt = at;
    return touch;
}

// A touch that sets only the active flag.
SessionTouch activeIs(bool active) {
    SessionTouch touch;
    touch.active = active;
    return touch;
}

// Ids in a set, so the patch's order and any repeats do not affect the comparison.
std::set<std::string> upsertIds(const json::value& list) {
    std::set<std::string> out;
    for (const auto& m : list.as_array()) out.insert(std::string(m.at("id").as_string()));
    return out;
}

}  // namespace

// The snapshot holds both sessions, the machine and the ready flag, and its grouped view puts the
// active session "b" before the day header and the others.
TEST(StorePublication, SnapshotThenOnePatchPerTurnWithOnlyWhatChanged) {
    PublicationFixture f;
    f.store->applySessions({session("a"), session("b", true)});
    f.store->applyMachines({machine("m", true)});
    f.store->applyReady();
    f.turn();

    auto snapshot = f.publication.snapshot();
    EXPECT_EQ(snapshot.at("sessions").as_object().size(), 2u);
    EXPECT_EQ(snapshot.at("machines").at("m").at("active"), true);
    EXPECT_EQ(snapshot.at("isDataReady"), true);
    EXPECT_EQ(snapshot.at("sessionListViewData"),
              json::parse(R"([{"type":"active-sessions","sessionIds":["b"]},{"type":"header","title":"Today"},{"type":"session","sessionId":"a"}])"));

    // A burst of changes in one turn is one patch that names only the touched session.
    f.store->updateSessionDraft("a", "x");
    // Two drafts and a model change on the same session collapse into one upsert carrying the last
    // draft.
    f.store->updateSessionDraft("a", "xy");
    f.store->updateSessionModelMode("a", "opus");
    auto out = f.turn();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].event, "store.changed");
    EXPECT_FALSE(out[0].client.has_value());
    const auto& patch = out[0].data.as_object();
    EXPECT_EQ(upsertIds(patch.at("sessions").at("upserts")), std::set<std::string>{"a"});
    EXPECT_EQ(patch.at("sessions").at("upserts").at(0).at("draft"), "xy");
    EXPECT_FALSE(patch.contains("lists"));  // same order: no list resend
    EXPECT_FALSE(patch.contains("machines"));

    // A session going offline moves in the lists; a deletion is a removal.
    Session b = session("b", false);
    // Re-applying "b" as inactive moves it from the active row into the list under an "offline"
    // marker.
    f.store->applySessions({b});
    f.store->deleteSession("a");
    out = f.turn();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data.at("sessions").at("removed"), json::parse(R"(["a"])"));
    EXPECT_EQ(upsertIds(out[0].data.at("sessions").at("upserts")), std::set<std::string>{"b"});
    // "a" is gone and "b" now sits after the offline marker in the page's flat list.
    EXPECT_EQ(f.page.flat, json::parse(R"(["offline",{"sessionId":"b"}])"));

    EXPECT_TRUE(f.turn().empty());  // nothing new, nothing sent
}

// Moves, arrivals, departures, sessions going on- and offline, renames and
// changes of folder, a few per turn and sometimes one session twice, and a
// turn of the local day: after each turn the store's lists, the page's and
// the projects' view of the sessions are what a full rebuild gives, and each
// turn sends the rows that moved.
TEST(StorePublication, ThePagesListsFollowEveryChangeAsARebuildWouldGiveThem) {
    // Randomised but seeded, so every run replays the same 200 rounds.
    PublicationFixture f;
    // Where the projects hook says each session works.
    std::map<std::string, std::string> folders;
    auto folderOf = [](const Session& s) { return std::string(s.metadataField("path")->as_string()); };
    // A null delta means a full pass: the map is cleared and every session is read. A delta names
    // only changed ids, and an id no longer in the store is erased, so the map must end equal to
    // the store's paths.
    f.store->setProjectsHook([&](const SessionMap& sessions, const auto&, const Store::ProjectsDelta* delta) {
        if (!delta) folders.clear();
        std::vector<std::string> ids;
        if (delta) ids.assign(delta->sessions.begin(), delta->sessions.end());
        else for (const auto& [id, s] : sessions) ids.push_back(id);
        for (const auto& id : ids) {
            auto it = sessions.find(id);
            if (it == sessions.end()) folders.erase(id);
            else folders[id] = folderOf(it->second);
        }
    });
    std::vector<Session> start;
    // 120 sessions, every seventh active (i = 0, 7, 14, ...), each with a different time.
    for (int i = 0; i < 120; ++i)
        start.push_back(session("s" + std::to_string(i), i % 7 == 0, kNoon - i * 3 * kHour, i * kMinute));
    f.store->applySessions(start);
    f.turn();
    // The initial load's parts are not counted against the per-turn bound checked at the end.
    f.page.longestPart = 0;
    std::uint32_t seed = 7;
    // Linear congruential step; the low 8 bits are dropped before the modulo, and the fixed seed
    // makes the sequence the same on every run.
    auto next = [&seed](int n) {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<int>((seed >> 8) % static_cast<std::uint32_t>(n));
    };
    // Edits a copy of an existing session and applies it back; an id with no session is skipped,
    // so renames and folder changes never create one.
    auto edited = [&](const std::string& id, auto&& change) {
        if (const Session* s = f.store->session(id)) {
            Session copy = *s;
            change(copy);
            f.store->applySessions({copy});
        }
    };
    std::size_t longest = 0;
    for (int round = 0; round < 200; ++round) {
        // Round 120 moves the clock a day and renames the day headers.
        if (round == 120) {
            // Past midnight: the day headers are renamed, which is all that is sent.
            longest = std::max(longest, std::exchange(f.page.longestPart, 0));
            f.now += kDay;
            f.store->refreshDayHeaders();
            f.turn();
            const auto& rows = f.page.grouped.as_array();
            EXPECT_GT(f.page.longestPart, 0u);
            // The header turn's parts insert at most as many rows as there are headers, so only
            // renamed headers were sent.
            EXPECT_LE(f.page.longestPart, static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(), [](const json::value& r) {
                          return r.at("type") == "header";
                      })));
            f.page.longestPart = 0;
        }
        // About one round in eight changes one session twice in a single turn instead of the mixed
        // changes.
        const bool twice = next(8) == 0;
        if (twice) {  // the same session twice in one turn
            // Ids run to s159 while only s0..s119 start, so some picks are new sessions and some
            // already deleted ones.
            const std::string id = "s" + std::to_string(next(160));
            f.store->touchSession(id, updatedTo(f.now + round * kMinute - next(3) * kDay));
            f.store->touchSession(id, activeIs(next(2) == 0));
        }
        // A twice round runs no further changes (k = 0); otherwise one to three.
        for (int k = twice ? 0 : 1 + next(3); k > 0; --k) {
            const std::string id = "s" + std::to_string(next(160));
            const double at = f.now + round * kMinute;
            switch (next(6)) {
                case 0:
                    f.store->touchSession(id, updatedTo(at));
                    break;
                case 1:
                    // Adds the session or replaces it with new active state and times.
                    f.store->applySessions({session(id, next(2) == 0, kNoon - next(200) * kHour, next(100) * kMinute)});
                    break;
                case 2:
                    f.store->deleteSession(id);
                    break;
                case 3:
                    f.store->touchSession(id, activeIs(next(2) == 0));
                    break;
                case 4:
                    edited(id, [](Session& s) { s.metadata->as_object()["summary"] = "renamed"; });
                    break;
                default:
                    // Moves the session to one of four folders, which the projects hook must pick
                    // up.
                    edited(id, [&](Session& s) { s.metadata->as_object()["path"] = "/work/p" + std::to_string(next(4)); });
            }
        }
        // Rows moved in place, never the lists rebuilt.
        for (const auto& change : f.store->listChanges()) ASSERT_FALSE(change.rebuilt) << "round " << round;
        // The store's lists, the page's lists and the projects map are each checked against a
        // rebuild after every round.
        f.turn();
        SCOPED_TRACE(round);
        ASSERT_EQ(*f.store->sessionsData(), buildSessionsData(f.store->sessions()));
        ASSERT_EQ(toJson(*f.store->sessionListViewData()), f.rebuiltGrouped());
        ASSERT_EQ(f.page.flat, f.rebuiltFlat());
        ASSERT_EQ(f.page.grouped, f.rebuiltGrouped());
        std::map<std::string, std::string> expected;
        for (const auto& [id, s] : f.store->sessions()) expected[id] = folderOf(s);
        ASSERT_EQ(folders, expected);
    }
    EXPECT_LE(std::max(longest, f.page.longestPart), 16u);  // what moved, not the rows between
}

// A list of 20,000 sessions replacing what was held, applied a step at a time
// with updates in between: the page keeps its lists until the last part of the
// new ones, which arrive in parts of bounded size, and then holds what a full
// rebuild gives; a page loaded meanwhile ends the same, and a later update
// sends the move alone.
TEST(StorePublication, ALongListReachesThePagesInPartsAndEndsAsARebuild) {
    PublicationFixture f;
    std::vector<Session> held;
    // 300 held sessions, every thirtieth active, an hour apart.
    for (int i = 0; i < 300; ++i) held.push_back(session("old" + std::to_string(i), i % 30 == 0, kNoon - i * kHour));
    f.store->applySessions(held);
    f.turn();
    // The page's flat list before the long list starts; it must stay so until the last part.
    const json::value shownBefore = f.page.flat;

    constexpr int kSessions = 20'000;
    std::vector<Session> list;
    for (int i = 0; i < kSessions; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "n%05d", i);
        list.push_back(session(id, i % 50 == 0, kNoon - i * 7 * kMinute, i * kMinute));
    }
    // One old id is also in the new list, so it survives while the other 299 old sessions are
    // removed.
    list.push_back(session("old1", false, kNoon - kDay));  // listed again
    // The new list is started against the current sessions version.
    f.store->beginSessionList(f.store->sessionsVersion());
    // Parts of 1000 sessions, with a turn after each so updates can flow between them.
    for (std::size_t at = 0; at < list.size(); at += 1000) {
        f.store->addSessionListPart({list.begin() + static_cast<std::ptrdiff_t>(at),
                                     list.begin() + static_cast<std::ptrdiff_t>(std::min(at + 1000, list.size()))});
        f.turn();
    }
    int steps = 0;
    // A zero budget gives the least work per call; the loop counts calls until the step reports
    // the list done.
    while (!f.store->endSessionListStep(std::chrono::steady_clock::duration::zero())) {
        ++steps;
        // Changes made mid-way must still appear in the final lists.
        if (steps == 3) f.store->touchSession("n00040", updatedTo(kNoon + kMinute));  // during the removal
        if (steps == 150) f.store->applySessions({session("n00400", true, kNoon + kHour)});  // during the build
        if (steps == 151) f.store->deleteSession("n00100");
        f.turn();
        // Between steps the page still shows the old list.
        EXPECT_EQ(f.page.flat, shownBefore) << "step " << steps;
    }
    EXPECT_GT(steps, 200);
    // One part a turn; a page loaded after the first one, and an update after that.
    PageLists late;
    bool loaded = false;
    std::size_t seen = 0;
    // poll_one runs one handler at a time, so the test can act between two list parts.
    const std::size_t partsBefore = f.page.parts;
    f.io.restart();
    while (f.io.poll_one()) {
        // Right after the first part arrives the page holds it aside; a second page loads the
        // snapshot then and an update is made during the parts.
        if (!loaded && f.page.parts > partsBefore) {
            EXPECT_TRUE(f.page.pending.has_value());
            EXPECT_EQ(f.page.flat, shownBefore);
            late.load(f.publication.snapshot());
            loaded = true;
            seen = f.sent.size();
            f.store->touchSession("n00007", updatedTo(kNoon + 3 * kHour));
        }
        // Every event sent after loading is fed to the late page, which ignores any change not
        // newer than the version it loaded.
        for (; loaded && seen < f.sent.size(); ++seen)
            if (f.sent[seen].data.as_object().contains("lists")) late.take(f.sent[seen].data.at("lists").as_object());
    }
    ASSERT_TRUE(loaded);
    EXPECT_EQ(late.flat, f.rebuiltFlat());
    EXPECT_EQ(late.grouped, f.rebuiltGrouped());
    // 20,000 new, plus "old1" kept, minus "n00100" deleted, gives 20,000.
    EXPECT_EQ(f.store->sessions().size(), static_cast<std::size_t>(kSessions));  // one deleted, one old one listed
    EXPECT_EQ(f.page.flat, f.rebuiltFlat());
    EXPECT_EQ(f.page.grouped, f.rebuiltGrouped());
    EXPECT_GT(f.page.parts, 4u);
    EXPECT_LE(f.page.longestPart, kListRowsPerPart + 50);  // a part may close with the active row's ids

    f.sent.clear();
    f.store->touchSession("n09001", updatedTo(kNoon + 2 * kHour));
    auto out = f.turn();
    ASSERT_EQ(out.size(), 1u);
    // A single touch after the long list sends a small move, well under 400 bytes, not the list.
    EXPECT_LT(json::serialize(out[0].data.at("lists")).size(), 400u);
    EXPECT_EQ(f.page.grouped, f.rebuiltGrouped());
}

TEST(StorePublication, MessagesGoOnlyToSubscribersAndOnlyTheChangedOnes) {
    PublicationFixture f;
    f.store->applySessions({session("s"), session("t")});
    for (int i = 0; i < 5; ++i) f.store->applyMessages("s", {mt::userMsg("u" + std::to_string(i), i, "text")});
    f.turn();

    std::vector<std::string> hooked;
    // The hook is called with the session id on each subscribe.
    f.publication.setSubscribeHook([&](const std::string& id) { hooked.push_back(id); });
    auto first = f.publication.subscribe(1, "s");
    EXPECT_EQ(first.at("messages").as_array().size(), 5u);
    EXPECT_EQ(first.at("isLoaded"), true);
    EXPECT_EQ(hooked, std::vector<std::string>{"s"});
    f.publication.subscribe(2, "t");

    // A call then its result in two applies become one upsert of the tool call in its completed
    // state.
    f.store->applyMessages("s", {mt::agentMsg("a1", 10, {mt::call("c1", "Bash")})});
    f.store->applyMessages("s", {mt::agentMsg("a2", 11, {mt::result("c1", "ok")})});
    auto out = f.turn();
    std::vector<Sent> messageEvents;
    for (auto& e : out)
        if (e.event == "messages.changed") messageEvents.push_back(e);
    ASSERT_EQ(messageEvents.size(), 1u);  // client 2 follows "t", which did not change
    // Only client 1 follows "s", so only it receives the change.
    EXPECT_EQ(messageEvents[0].client, 1u);
    const auto& upserts = messageEvents[0].data.at("upserts").as_array();
    ASSERT_EQ(upserts.size(), 1u);  // the tool call, in its latest state, once
    EXPECT_EQ(upserts[0].at("tool").at("state"), "completed");

    // After unsubscribing, new messages on "s" produce no messages.changed for anyone.
    f.publication.unsubscribe(1, "s");
    f.store->applyMessages("s", {mt::userMsg("u9", 20, "after")});
    for (auto& e : f.turn()) EXPECT_NE(e.event, "messages.changed");
}

// A long conversation goes out a page at a time: the newest first, then the
// pages before the oldest one held, until the start; nothing is sent twice or skipped.
TEST(StorePublication, SubscribingGivesTheNewestPageAndOlderPagesFollowOnDemand) {
    PublicationFixture f;
    f.store->applySessions({session("s")});
    std::vector<messages::NormalizedMessage> batch;
    // 120 messages; every seventh has time 7 instead of its index, so times repeat and are out of
    // order.
    for (int i = 0; i < 120; ++i) batch.push_back(mt::userMsg("u" + std::to_string(i), i % 7 == 0 ? 7 : i, "text"));
    f.store->applyMessages("s", std::move(batch));
    f.turn();

    std::vector<std::string> seen;
    // Appends the page's ids and returns whether older ones remain.
    auto take = [&](const json::object& page) {
        for (const auto& m : page.at("messages").as_array()) seen.emplace_back(m.at("id").as_string());
        return page.at("hasOlder").as_bool();
    };
    auto first = f.publication.subscribe(1, "s");
    EXPECT_EQ(first.at("messages").as_array().size(), kMessagePage);
    EXPECT_EQ(first.at("isLoaded"), true);
    bool more = take(first);
    int pages = 1;
    while (more) {
        // Each request asks for the page before the last id received.
        more = take(f.publication.olderMessages("s", seen.back(), kMessagePage));
        ++pages;
    }
    EXPECT_EQ(pages, 3);
    std::vector<std::string> all;
    for (const auto& m : f.store->sessionMessages("s")->messages()) all.push_back(m->id);
    // The ids received, in order, equal the store's own list, so none repeats or is missing across
    // pages.
    EXPECT_EQ(seen, all);

    // An unknown anchor id gives an empty page with hasOlder false, and so does a session that
    // does not exist.
    const auto unknown = f.publication.olderMessages("s", "no-such-message", kMessagePage);
    EXPECT_TRUE(unknown.at("messages").as_array().empty());
    EXPECT_EQ(unknown.at("hasOlder"), false);
    EXPECT_TRUE(f.publication.olderMessages("other", "u1", kMessagePage).at("messages").as_array().empty());
}

// The page draws tool cards from the catalogue's view, with paths relative to the session's folder.
TEST(StorePublication, ToolCallsCarryTheCataloguePresentation) {
    PublicationFixture f;
    f.store->applySessions({session("s")});  // works in /work/s
    // The Read path lies under the session's folder, so its title is shown relative; the other
    // tool has no catalogue entry.
    f.store->applyMessages("s", {mt::agentMsg("a1", 1, {mt::call("c1", "Read", R"({"file_path":"/work/s/src/main.cpp"})"),
                                                      mt::call("c2", "mcp__zelto__change_title")})});
    f.turn();
    std::map<std::string, json::value> byName;
    const auto subscribed = f.publication.subscribe(1, "s");
    for (const auto& m : subscribed.at("messages").as_array())
        byName[std::string(m.at("tool").at("name").as_string())] = m.at("tool").at("presentation");
    ASSERT_EQ(byName.size(), 2u);
    // The catalogued tool has an icon and a relative path title.
    EXPECT_EQ(byName["Read"].at("known"), true);
    EXPECT_EQ(byName["Read"].at("title"), json::parse(R"({"text":"src/main.cpp"})"));
    EXPECT_EQ(byName["Read"].at("icon"), "eye");
    // The uncatalogued tool is marked unknown, with a title made from its name.
    EXPECT_EQ(byName["mcp__zelto__change_title"].at("known"), false);
    EXPECT_EQ(byName["mcp__zelto__change_title"].at("title"), json::parse(R"({"text":"MCP: Zelto Change Title"})"));
}

namespace {

// What a page does with `messages.changed`: whole messages replace the held
// one, a tool call's change merges its children by id into the held tree.
json::value mergedInto(const json::value& held, const json::value& change) {
    // A change without childrenUpserts is a whole message and replaces what is held. Otherwise its
    // own fields are kept, and each child upsert is merged by id into the held children, recursing
    // for nested changes and appending children not held yet. The held message must already have a
    // children array.
    const auto& c = change.as_object();
    if (!c.contains("childrenUpserts")) return change;
    json::object out = c;
    out.erase("childrenUpserts");
    json::array children = held.at("children").as_array();
    for (const auto& u : c.at("childrenUpserts").as_array()) {
        auto at = std::find_if(children.begin(), children.end(), [&](const json::value& h) { return h.at("id") == u.at("id"); });
        if (at != children.end())
            *at = mergedInto(*at, u);
        else
            children.push_back(u);
    }
    out["children"] = std::move(children);
    return out;
}

// Messages held by id, as a page keeps them: subscribe answers store them whole, later upserts
// merge into a held message or are stored as given.
struct Page {
    std::map<std::string, json::value> held;
    void take(const json::object& answer) {
        for (const auto& m : answer.at("messages").as_array()) held[std::string(m.at("id").as_string())] = m;
    }
    void apply(const json::value& event) {
        for (const auto& m : event.at("upserts").as_array()) {
            const std::string id(m.at("id").as_string());
            held[id] = held.contains(id) ? mergedInto(held[id], m) : m;
        }
    }
};

// Prefix for sub-agent ids; tests append two digits to make each one.
const std::string kSub = "6f1c2a3b-0000-4000-8000-0000000000";

}  // namespace

// A sub-agent's step sends the step: the pages merge it into the tree they hold
// and end with exactly the whole message, whatever changed.
TEST(StorePublication, ASubAgentStepSendsItsChangeAndThePagesEndWithTheWholeTree) {
    // Client 1 subscribes before any message; client 2 subscribes part way through.
    PublicationFixture f;
    f.store->applySessions({session("s")});
    Page early, late;
    early.take(f.publication.subscribe(1, "s"));
    std::size_t lastUpserts = 0;
    // Applies a batch, routes each messages.changed to the page of its client, and records for the
    // last tool-call upsert how many children it changed, or SIZE_MAX when it came whole. Then
    // every message the store holds must match the early page, and the late page for those it
    // holds.
    auto step = [&](std::vector<messages::NormalizedMessage> batch, const char* what) {
        f.store->applyMessages("s", std::move(batch));
        for (const auto& e : f.turn()) {
            if (e.event != "messages.changed") continue;
            if (e.client == 1u) early.apply(e.data);
            if (e.client == 2u) late.apply(e.data);
            for (const auto& m : e.data.at("upserts").as_array())
                if (m.at("kind") == "tool-call") lastUpserts = m.as_object().contains("childrenUpserts") ? m.at("childrenUpserts").as_array().size() : SIZE_MAX;
        }
        const auto full = messagesJson(*f.store, "s").at("messages").as_array();
        for (const auto& m : full) {
            const std::string id(m.at("id").as_string());
            EXPECT_EQ(early.held[id], m) << what << ": " << id;
            if (late.held.contains(id)) {
                EXPECT_EQ(late.held[id], m) << what << " (late page): " << id;
            }
        }
    };
    using mt::agentMsg;
    step({agentMsg("a1", 10, {mt::call("k1", "Task", R"({"prompt":"go"})")}),
          agentMsg("s1", 11, {mt::sidechainPrompt("go", kSub + "01")}, true)},
         "the task and its first child");
    // The first form of the Task call goes out whole.
    EXPECT_EQ(lastUpserts, SIZE_MAX);  // first sent whole
    step({agentMsg("s2", 12, {mt::text("looking", kSub + "02", kSub + "01")}, true)}, "a new child");
    // One new child is sent as a single child upsert.
    EXPECT_EQ(lastUpserts, 1u);
    step({agentMsg("s3", 13, {mt::call("b1", "Bash", R"({"command":"ls"})", kSub + "03", kSub + "02")}, true)}, "a child call");
    // A page that subscribes between a change and its publication holds the newer form already.
    late.take(f.publication.subscribe(2, "s"));
    step({agentMsg("s4", 14, {mt::result("b1", "a b c", false, kSub + "04", kSub + "03")}, true)},
         "a child that changes after it was added");
    // A child that changes after being added sends at least that child.
    EXPECT_GE(lastUpserts, 1u);
    step({agentMsg("s5", 15, {mt::call("k2", "Task", R"({"prompt":"inner"})", kSub + "05", kSub + "04")}, true),
          agentMsg("s6", 16, {mt::sidechainPrompt("inner", kSub + "06")}, true)},
         "a nested sub-agent");
    step({agentMsg("s7", 17, {mt::text("deeper", kSub + "07", kSub + "06")}, true)}, "a step of the nested sub-agent");
    // The nested sub-agent's step goes as one change of its own call.
    EXPECT_EQ(lastUpserts, 1u);  // the nested call, as its own change
    step({agentMsg("a2", 20, {mt::result("k1", "all done")})}, "the task's own fields");
    // Display ids are the reducer's: the page's one tool call at the top is the Task.
    const json::value* task = nullptr;
    for (const auto& [id, m] : early.held)
        if (m.at("kind") == "tool-call") task = &m;
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->at("tool").at("state"), "completed");
    // The late page ends holding as many messages as the early one.
    EXPECT_EQ(late.held.size(), early.held.size());

    // After every page left and came back, the first change goes whole again.
    f.publication.unsubscribe(1, "s");
    f.publication.unsubscribe(2, "s");
    // Both pages start over empty, as after a reload.
    early = {};
    late = {};
    early.take(f.publication.subscribe(1, "s"));
    step({agentMsg("s8", 21, {mt::text("late line", kSub + "08", kSub + "07")}, true)}, "after resubscribing");
    // With no page holding the tree any more, the next change goes whole again.
    EXPECT_EQ(lastUpserts, SIZE_MAX);
}

TEST(StorePublication, ResetEndsSubscriptionsAndTellsThePages) {
    PublicationFixture f;
    f.store->applySessions({session("s")});
    f.publication.subscribe(1, "s");
    f.turn();

    // Attaching a new store sends one store.reset carrying the new, empty store and ends every
    // subscription.
    auto next = f.make();
    f.publication.attach(next.get());
    f.store = std::move(next);
    ASSERT_EQ(f.sent.size(), 1u);
    EXPECT_EQ(f.sent[0].event, "store.reset");
    EXPECT_TRUE(f.sent[0].data.at("store").at("sessions").as_object().empty());
    EXPECT_FALSE(f.publication.isSubscribed(1, "s"));
    f.sent.clear();

    f.store->applySessions({session("s")});
    f.store->applyMessages("s", {mt::userMsg("u1", 1, "x")});
    // The subscription ended with the reset, so new messages send nothing to client 1.
    for (auto& e : f.turn()) EXPECT_NE(e.event, "messages.changed");

    // Detaching resets the pages to the empty snapshot.
    f.publication.attach(nullptr);
    EXPECT_EQ(f.sent.back().data.at("store"), json::value(emptySnapshotJson()));
}

TEST(StorePublication, BridgeServesSubscriptionsPerPageAndDropsThemOnDisconnect) {
    boost::asio::io_context io;
    test::TempDir dir;
    // A core app on its own io context, with a temporary directory and a fake credential store.
    app::CoreApp core(io.get_executor(), app::HostInfo{"desktop", {}},
                      {dir.path(), std::make_shared<auth::FakeCredentialStore>()});
    std::vector<json::value> events;
    // Connecting returns the client id used by every later request; events arrive as JSON text.
    auto client = core.bridge().connect([&](std::string e) { events.push_back(json::parse(e)); });
    // Sends one request, runs handlers until its reply arrives, then polls so events queued by it
    // are delivered before the test reads them.
    auto call = [&](std::string request) {
        std::optional<std::string> reply;
        core.bridge().handle(client, std::move(request), [&](std::string r) { reply = std::move(r); });
        // Not run(): a store's day-header timer keeps the loop busy for good.
        io.restart();
        while (!reply) io.run_one();
        io.poll();
        return reply ? json::parse(*reply) : json::value();
    };

    // Before any store exists, hello reports data not ready and session methods fail as not signed
    // in.
    auto hello = call(R"({"id":1,"method":"hello","params":{}})");
    EXPECT_EQ(hello.at("result").at("snapshot").at("store").at("isDataReady"), false);
    EXPECT_EQ(call(R"({"id":2,"method":"session.updateDraft","params":{"sessionId":"s","text":"x"}})")
                  .at("error").at("message"),
              "Not signed in");

    // With a store in place, requests reach it; an unknown mode is refused with the list of
    // accepted ones.
    auto& store = core.resetStore();
    store.applySessions({session("s")});
    EXPECT_EQ(call(R"({"id":3,"method":"session.updatePermissionMode","params":{"sessionId":"s","mode":"fast"}})")
                  .at("error").at("message"),
              "Invalid parameters: mode must be one of \"default\", \"acceptEdits\", \"bypassPermissions\", \"plan\", "
              "\"read-only\", \"safe-yolo\", \"yolo\"");
    // The session's catalogue follows its own choice, and its agent's metadata lists.
    call(R"({"id":30,"method":"session.updatePermissionMode","params":{"sessionId":"s","mode":"plan"}})");
    auto catalogue = call(R"({"id":31,"method":"agents.catalogue","params":{"sessionId":"s"}})").at("result");
    EXPECT_EQ(catalogue.at("agent"), "claude");
    EXPECT_EQ(catalogue.at("currentPermissionMode"), "plan");
    EXPECT_EQ(catalogue.at("currentModel"), "default");
    auto gemini = session("g");
    gemini.metadata->as_object()["flavor"] = "gemini";
    gemini.metadata->as_object()["operatingModes"] = json::parse(R"([{"code":"build","value":"build"}])");
    gemini.metadata->as_object()["currentOperatingModeCode"] = "build";
    gemini.metadata->as_object()["currentModelCode"] = "gemini-2.5-flash";
    store.applySessions({session("s"), gemini});
    catalogue = call(R"({"id":32,"method":"agents.catalogue","params":{"sessionId":"g"}})").at("result");
    EXPECT_EQ(catalogue.at("permissionModes"),
              json::parse(R"([{"key":"build","name":"Build","nameKey":null,"description":null}])"));
    EXPECT_EQ(catalogue.at("currentPermissionMode"), "build");  // the stored "default" is not on offer
    EXPECT_EQ(catalogue.at("currentModel"), "gemini-2.5-flash");
    EXPECT_EQ(call(R"({"id":33,"method":"agents.catalogue","params":{"sessionId":"gone"}})").at("error").at("message"),
              "Session not found");
    // Asked by agent rather than session, the catalogue gives that agent's default model and no
    // current one.
    auto newSession = call(R"({"id":34,"method":"agents.catalogue","params":{"agent":"codex"}})").at("result");
    EXPECT_EQ(newSession.at("defaultModel"), "gpt-5-codex-high");
    EXPECT_EQ(newSession.at("currentModel"), nullptr);

    auto subscribed = call(R"({"id":4,"method":"messages.subscribe","params":{"sessionId":"s"}})");
    // Subscribing succeeds but reports the session's messages not loaded yet.
    EXPECT_EQ(subscribed.at("result").at("isLoaded"), false);
    EXPECT_TRUE(core.storePublication().isSubscribed(client, "s"));

    events.clear();
    // A draft update through the bridge reaches the store and sends store.changed to the client.
    call(R"({"id":5,"method":"session.updateDraft","params":{"sessionId":"s","text":"draft"}})");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().at("event"), "store.changed");
    EXPECT_EQ(core.store()->session("s")->draft, "draft");

    // Disconnecting drops the client's subscriptions; dropping the store leaves the core with
    // none.
    core.bridge().disconnect(client);
    EXPECT_FALSE(core.storePublication().isSubscribed(client, "s"));
    core.dropStore();
    EXPECT_EQ(core.store(), nullptr);
}
