// File search over a 100,000-file repository: one query against the index,
// and how long the event loop is held while the app answers queries (a timer
// ticking every millisecond on the loop measures its longest gap).
#include "git/file_search.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <string>

namespace {

using namespace quorvel::git;
namespace asio = boost::asio;

// Paths shaped like a large monorepo: packages/<p>/src/<area>/<name><i>.tsx and friends.
const std::string& listing() {
    static const std::string text = [] {
        static const char* const kAreas[] = {"components", "hooks", "utils", "screens", "services", "models", "tests"};
        static const char* const kNames[] = {"Button", "useSession", "format", "Settings", "client", "Message", "reducer"};
        static const char* const kExt[] = {".tsx", ".ts", ".test.ts", ".css", ".md"};
        std::string out;
        for (int i = 0; i < 100'000; ++i) {
            out += "packages/pkg" + std::to_string(i % 97) + "/src/" + kAreas[i % 7] + "/" + kNames[(i / 7) % 7] +
                   std::to_string(i) + kExt[i % 5] + "\n";
        }
        return out;
    }();
    return text;
}

void BM_FileSearchIndex100k(benchmark::State& state) {
    const auto entries = buildFileIndex(listing());
    for (auto _ : state) {
        auto hits = searchIndex(entries, "settngs scren", 100);
        benchmark::DoNotOptimize(hits.data());
    }
    state.counters["entries"] = static_cast<double>(entries.size());
}
BENCHMARK(BM_FileSearchIndex100k)->Unit(benchmark::kMillisecond);

void BM_FileSearchLoopStall100k(benchmark::State& state) {
    asio::io_context io;
    FileSearchCache cache(io.get_executor(), [](std::string) -> asio::awaitable<quorvel::ops::RipgrepResult> {
        co_return quorvel::ops::RipgrepResult{true, listing(), std::nullopt};
    });
    double worstGapMs = 0;
    const char* const queries[] = {"settngs scren", "button", "usesession hooks", "pkg42 client"};
    int round = 0;
    for (auto _ : state) {
        bool done = false;
        asio::co_spawn(io, cache.searchFiles("s", queries[round++ % 4], 100), [&](std::exception_ptr, auto) { done = true; });
        asio::steady_timer tick(io);
        auto last = std::chrono::steady_clock::now();
        std::function<void()> arm = [&] {
            tick.expires_after(std::chrono::milliseconds(1));
            tick.async_wait([&](boost::system::error_code) {
                const auto now = std::chrono::steady_clock::now();
                worstGapMs = std::max(worstGapMs, std::chrono::duration<double, std::milli>(now - last).count() - 1.0);
                last = now;
                if (!done) arm();
            });
        };
        arm();
        io.restart();
        io.run();
    }
    state.counters["worst_loop_stall_ms"] = worstGapMs;
}
// The first iteration builds the index too, so the figure covers a cold search.
BENCHMARK(BM_FileSearchLoopStall100k)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
