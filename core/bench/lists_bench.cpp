// One change to the session lists in an account of 1, 1,000 and 100,000
// sessions (a session moving to the top, one going offline, a new one, a
// deletion), with the projects grouping and the publication's patch: CPU and
// wall time and the bytes the pages get. And the longest single step of the
// loop while a 100,000-session list applies and while one update follows it.
// Ids are as long as the relay's.
#include "git/project_manager.hpp"
#include "store/publication.hpp"
#include "store/store.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using namespace quorvel;
namespace json = boost::json;

namespace {

// Reference time in milliseconds: seeded sessions count back from it, and the store's calendar is
// pinned one second after it.
constexpr double kT0 = 1'765'800'000'000.0;

std::string longId(const char* kind, int i) {
    char id[40];
    // Zero-padded to nine digits, so each id has a fixed length; longId("sess", 42) gives
    // "cmsess000000042q7x2k9v4w1z", 26 characters, well inside the 40-byte buffer.
    std::snprintf(id, sizeof id, "cm%s%09dq7x2k9v4w1z", kind, i);
    return id;
}

// CPU time of the calling thread only, so time the thread spends waiting shows in the wall figures
// but not in these.
double cpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

store::Session sessionOf(const std::string& id, int i, double updatedAt) {
    store::Session s;
    s.id = id;
    s.seq = 100 + i;
    s.createdAt = updatedAt - 60'000.0;
    s.updatedAt = updatedAt;
    // Only every 50th session (0, 50, 100, …) starts active; the offline/online steps pick from
    // exactly these.
    s.active = i % 50 == 0;
    s.activeAt = s.updatedAt;
    // Path cycles through 25 values and machine through 20; since their least common multiple is
    // 100, there are 100 distinct path and machine pairs, the 100 projects checked at the end.
    s.metadata = json::object{{"path", "/home/user/projects/p" + std::to_string(i % 25)},
                              {"machineId", longId("mach", i % 20)}};
    s.agentState = json::object{{"controlledByUser", false}};
    return s;
}

// 100,000 sessions span about five weeks of day headers.
std::vector<store::Session> sessionsOf(int n) {
    std::vector<store::Session> out;
    out.reserve(static_cast<std::size_t>(n));
    // Each session is 30 seconds older than the previous, so index 0 is newest and 100,000
    // sessions cover 3,000,000 seconds, about 35 days.
    for (int i = 0; i < n; ++i) out.push_back(sessionOf(longId("sess", i), i, kT0 - i * 30'000.0));
    return out;
}

// The projects follow the store as the app wires them.
void followProjects(store::Store& store, git::ProjectManager& projects) {
    // With no delta the whole session map is re-placed; with a delta only the listed ids are
    // placed, or removed when no longer in the map.
    store.setProjectsHook([&projects](const store::SessionMap& sessions,
                                      const std::map<std::string, json::value, std::less<>>& machines,
                                      const store::Store::ProjectsDelta* delta) {
        auto text = [](const json::value* v) {
            return v && v->is_string() ? std::optional<std::string>(std::string(v->get_string())) : std::nullopt;
        };
        auto placeOf = [&](const std::string& id, const store::Session& session) {
            return git::SessionPlace{id, text(session.metadataField("machineId")), text(session.metadataField("path"))};
        };
        // The machines map is copied into the map type the project manager takes on every call of
        // the hook, so that copy is part of each measured change.
        const std::map<std::string, json::value> metadata(machines.begin(), machines.end());
        if (!delta) {
            std::vector<git::SessionPlace> places;
            places.reserve(sessions.size());
            for (const auto& [id, session] : sessions) places.push_back(placeOf(id, session));
            projects.applySessions(places, metadata, 0);
            return;
        }
        for (const auto& id : delta->sessions) {
            if (auto it = sessions.find(id); it != sessions.end())
                projects.placeSession(placeOf(id, it->second), metadata, 0);
            else
                projects.removeSession(id);
        }
        if (delta->machines) projects.applyMachineMetadata(metadata);
    });
}

struct Account {
    boost::asio::io_context io;
    std::unique_ptr<store::Store> store;
    std::unique_ptr<store::Publication> publication;
    git::ProjectManager projects;
    std::size_t bytes = 0;

    // The projects hook and the publication are attached before the initial list is applied, so
    // both see that list just as they would see a later change.
    explicit Account(int n) {
        store::Store::Options options;
        options.executor = io.get_executor();
        // A fixed clock keeps the day headers the same from run to run.
        options.calendar = store::Calendar::fixed([] { return kT0 + 1000.0; }, 0);
        store = std::make_unique<store::Store>(std::move(options));
        publication = std::make_unique<store::Publication>(
            io.get_executor(), [this](std::optional<store::Publication::ClientId>, std::string_view event, json::value data) {
                // The client id is ignored, so events for one page and for all pages add to the
                // same byte count.
                bytes += json::serialize(json::object{{"event", event}, {"data", std::move(data)}}).size();
            });
        followProjects(*store, projects);
        publication->attach(store.get());
        store->applySessions(sessionsOf(n), store->sessionsVersion());
        store->applyReady();
        settle();
    }
    void settle() {
        // Flushes the publication repeatedly, then restart and poll run whatever is already queued
        // on the context without blocking; restart is needed because a context that ran out of
        // work stays stopped.
        for (int i = 0; i < 64; ++i) publication->flush();
        io.restart();
        io.poll();
    }
};

// Sums wall time, thread CPU time and published bytes over n calls; report divides each by n.
struct Measured {
    double wall = 0, cpu = 0, bytes = 0;
    std::int64_t n = 0;
    template <class Op>
    void run(Account& a, Op op) {
        const std::size_t before = a.bytes;
        const double c0 = cpuNs();
        const auto t0 = std::chrono::steady_clock::now();
        op();
        // The flush is inside the timed span, so the patch sent to the pages and its bytes count
        // as part of the change.
        a.publication->flush();
        wall += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        cpu += cpuNs() - c0;
        bytes += static_cast<double>(a.bytes - before);
        ++n;
    }
    void report(benchmark::State& state, const std::string& name) const {
        // Totals are in nanoseconds; dividing by n and by 1,000 gives microseconds per change.
        state.counters[name + "_us"] = wall / static_cast<double>(n) / 1000;
        state.counters[name + "_cpu_us"] = cpu / static_cast<double>(n) / 1000;
        state.counters[name + "_bytes"] = bytes / static_cast<double>(n);
    }
};

// Each iteration: an ended session moves to the top, one goes offline and
// back, a new session arrives and is deleted.
void BM_OneListUpdate(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Account a(n);
    Measured move, offline, online, arrival, removal;
    double at = kT0;
    int k = 0;
    for (auto _ : state) {
        // Never picks index 0 when n > 1, since that session is already on top; the 7919 stride
        // spreads picks, e.g. n = 1000, k = 1 gives 1 + 7919 % 999 = 927.
        const int pick = n == 1 ? 0 : 1 + (k * 7919) % (n - 1);
        const std::string id = longId("sess", pick);
        store::SessionTouch touch;
        // Each touch is 1,000 ms newer than anything before it, so the picked session always moves
        // to the top.
        touch.updatedAt = at += 1000;
        move.run(a, [&] { a.store->touchSession(id, touch); });
        // Walks the active sessions only: n = 1000 gives 20 of them (0 to 950); n = 1 gives max(1,
        // 0) = 1, so always session 0.
        const std::string activeId = longId("sess", (k % std::max(1, n / 50)) * 50);
        store::SessionTouch off;
        off.active = false;
        offline.run(a, [&] { a.store->touchSession(activeId, off); });
        store::SessionTouch on;
        on.active = true;
        online.run(a, [&] { a.store->touchSession(activeId, on); });
        // The "news" kind never matches a seeded id, and the session is deleted in the same
        // iteration, so the list stays at n.
        const std::string fresh = longId("news", k);
        arrival.run(a, [&] { a.store->applySessions({sessionOf(fresh, k + 1, at += 1000)}); });
        removal.run(a, [&] { a.store->deleteSession(fresh); });
        ++k;
    }
    move.report(state, "move");
    offline.report(state, "offline");
    online.report(state, "online");
    arrival.report(state, "arrival");
    removal.report(state, "removal");
}
BENCHMARK(BM_OneListUpdate)->Arg(1)->Arg(1000)->Arg(100'000)->Iterations(100)->Unit(benchmark::kMillisecond);

// A full list of 100,000 sessions applied in parts on a signed-in account, the
// lists published, then one update: the longest step of each, CPU beside wall.
void BM_List100kThenOneUpdate_LongestStep(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    // Built once; each iteration moves sessions out of a fresh copy, since the parts below leave
    // the copied elements moved-from.
    const auto list = sessionsOf(100'000);
    double longest = 0, longestCpu = 0, update = 0, updateCpu = 0, total = 0;
    double updateBytes = 0;
    int longestPhase = 0;  // the parts, the end, the publication after it
    std::int64_t runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Setting up an empty account and copying the list are kept out of the benchmark's own
        // timing.
        Account a(0);
        auto copy = list;
        state.ResumeTiming();
        const auto start = clock::now();
        auto stepStart = start;
        double stepCpu = cpuNs();
        int phase = 0;
        // Closes the current step: wall and CPU time since the last mark; the longest wall and
        // longest CPU steps may come from different steps.
        auto step = [&] {
            const auto now = clock::now();
            const double c = cpuNs();
            const double ms = std::chrono::duration<double, std::milli>(now - stepStart).count();
            if (ms > longest) longestPhase = phase;
            longest = std::max(longest, ms);
            longestCpu = std::max(longestCpu, (c - stepCpu) / 1e6);
            stepStart = now;
            stepCpu = c;
        };
        // A poll that finds nothing stops the context: each turn starts it again.
        auto drain = [&] {
            a.io.restart();
            while (a.io.poll_one()) step();
        };
        // 100,000 sessions in parts of 256 give 391 parts, 390 full and a last one of 160.
        constexpr std::size_t kPart = 256;
        a.store->beginSessionList(a.store->sessionsVersion());
        for (std::size_t at = 0; at < copy.size(); at += kPart) {
            std::vector<store::Session> part(
                std::make_move_iterator(copy.begin() + static_cast<std::ptrdiff_t>(at)),
                std::make_move_iterator(copy.begin() + static_cast<std::ptrdiff_t>(std::min(at + kPart, copy.size()))));
            a.store->addSessionListPart(std::move(part));
            // The synchronous work of adding one part is one step, then each handler it queued is
            // a step of its own.
            step();
            drain();
        }
        phase = 1;
        // Called again until it reports the list finished; each call is timed as one step,
        // followed by the handlers it queued.
        while (!a.store->endSessionListStep(std::chrono::milliseconds(2))) {
            step();
            drain();
        }
        step();
        // Phase 2 covers only the handlers still queued once the list is done.
        phase = 2;
        drain();
        total += std::chrono::duration<double, std::milli>(clock::now() - start).count();

        // One session moves to the top; the loop's steps for it.
        const std::size_t bytesBefore = a.bytes;
        store::SessionTouch touch;
        // A minute after kT0 is newer than every seeded session, so session 77,777 moves to the
        // top.
        touch.updatedAt = kT0 + 60'000.0;
        a.io.restart();
        const double c0 = cpuNs();
        const auto t0 = clock::now();
        a.store->touchSession(longId("sess", 77'777), touch);
        double worst = std::chrono::duration<double, std::milli>(clock::now() - t0).count();
        double worstCpu = (cpuNs() - c0) / 1e6;
        for (;;) {
            const double c1 = cpuNs();
            const auto t1 = clock::now();
            // poll_one returns 0 when nothing is ready, which ends the update's steps.
            if (!a.io.poll_one()) break;
            worst = std::max(worst, std::chrono::duration<double, std::milli>(clock::now() - t1).count());
            worstCpu = std::max(worstCpu, (cpuNs() - c1) / 1e6);
        }
        update = std::max(update, worst);
        updateCpu = std::max(updateCpu, worstCpu);
        // Overwritten each run, so the counter reports the last run's bytes; the step counters
        // report the maximum over all runs.
        updateBytes = static_cast<double>(a.bytes - bytesBefore);
        ++runs;
        if (a.store->sessions().size() != 100'000 || a.projects.getProjects().size() != 100)
            state.SkipWithError("the list or its projects are incomplete");
    }
    state.counters["longest_step_ms"] = longest;
    state.counters["longest_step_cpu_ms"] = longestCpu;
    state.counters["longest_step_phase"] = longestPhase;
    // Only the total is averaged per run.
    state.counters["total_ms"] = total / static_cast<double>(runs);
    state.counters["update_step_ms"] = update;
    state.counters["update_step_cpu_ms"] = updateCpu;
    state.counters["update_bytes"] = updateBytes;
}
BENCHMARK(BM_List100kThenOneUpdate_LongestStep)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
