// What a live change to one cached session costs: on the loop (queued, nothing
// sealed or written there) and on the cache's worker (read, open, patch, seal
// and write the one row), with 1,000 and 100,000 sessions stored. And the copy
// of a long list a full-list write would cost if the cache did not share it,
// and the worker's time for a full list.
#include "cache/account_cache.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <array>
#include <cstdlib>
#include <filesystem>

using namespace quorvel;
namespace json = boost::json;

namespace {

struct BenchDir {
    std::string path;
    BenchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-bench-XXXXXX").string();
        path = ::mkdtemp(pattern.data()) ? pattern : std::string("/tmp");
    }
    ~BenchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// Sealed texts of about the size the relay hands out.
const std::string kMetadata(600, 'm');
const std::string kAgentState(300, 'a');

json::array sessionItems(std::int64_t count) {
    json::array items;
    items.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i)
        items.push_back(json::object{{"id", "session-" + std::to_string(i)},
                                     {"seq", i},
                                     {"createdAt", 1700000000000 + i},
                                     {"updatedAt", 1700000000000 + i},
                                     {"active", false},
                                     {"activeAt", 0},
                                     {"metadata", kMetadata},
                                     {"metadataVersion", 1},
                                     {"agentState", kAgentState},
                                     {"agentStateVersion", 1},
                                     {"dataEncryptionKey", std::string(100, 'k')}});
    return items;
}

std::shared_ptr<cache::AccountCache> filledCache(const BenchDir& dir, std::int64_t sessions,
                                                 std::chrono::milliseconds batchDelay) {
    cache::AccountCache::Options options;
    options.path = cache::cachePath(dir.path);
    std::array<unsigned char, 32> secret{};
    secret.fill(7);
    options.keys = cache::deriveCacheKeys(secret);
    options.batchDelay = batchDelay;
    auto cache = cache::AccountCache::open(options);
    cache->putSessions(sessionItems(sessions));
    cache->flush();
    return cache;
}

cache::ItemChange renamed(std::int64_t sessions, std::int64_t n) {
    return cache::ItemChange{"session-" + std::to_string((n * 7919) % sessions),
                             1000000 + n,
                             1800000000000 + n,
                             {{"metadata", 2 + n, json::value(kMetadata)}}};
}

// The loop's part: the change is queued; the worker takes it in its next batch.
void BM_CacheLiveChangeOnLoop(benchmark::State& state) {
    BenchDir dir;
    auto cache = filledCache(dir, state.range(0), std::chrono::milliseconds(250));
    std::int64_t n = 0;
    for (auto _ : state) cache->changeSession(renamed(state.range(0), n++));
    cache->flush();  // outside the timed loop
}
// A fixed count: the worker writes every queued change after the timed loop.
BENCHMARK(BM_CacheLiveChangeOnLoop)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond)->Iterations(5000);

// The worker's part for one change written on its own (a batch of one).
void BM_CacheLiveChangeWritten(benchmark::State& state) {
    BenchDir dir;
    auto cache = filledCache(dir, state.range(0), std::chrono::milliseconds(0));
    std::int64_t n = 0;
    for (auto _ : state) {
        cache->changeSession(renamed(state.range(0), n++));
        cache->flush();
    }
}
BENCHMARK(BM_CacheLiveChangeWritten)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond)->Iterations(300);

// A full list sealed and written on the worker: as long as this, a read of the
// cache (the loop's, when a page opens a session) waits for the connection.
void BM_CacheFullListWritten(benchmark::State& state) {
    BenchDir dir;
    auto cache = filledCache(dir, state.range(0), std::chrono::milliseconds(0));
    auto items = std::make_shared<const json::array>(sessionItems(state.range(0)));
    for (auto _ : state) {
        cache->putSessions(items);
        cache->flush();
    }
}
BENCHMARK(BM_CacheFullListWritten)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

// What handing a fetched list to the cache would cost the loop as a copy.
void BM_SessionListCopy(benchmark::State& state) {
    const auto items = sessionItems(state.range(0));
    for (auto _ : state) {
        json::array copy(items, json::storage_ptr());
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_SessionListCopy)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
