// What the core thread pays for device persistence: one synchronous write
// (a committed SQLite transaction, synced at checkpoints), one read, and a settings save with
// its secrets sealed.
#include "persistence/device_persistence.hpp"
#include "persistence/kv_store.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>

using namespace quorvel;

namespace {

// A temporary directory for one benchmark's database. It is removed with its contents when the
// benchmark function returns.
struct BenchDir {
    std::string path;
    BenchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-bench-XXXXXX").string();
        // mkdtemp rewrites the trailing XXXXXX in place in pattern's buffer, so on success pattern
        // holds the created directory's name.
        path = ::mkdtemp(pattern.data()) ? pattern : std::string("/tmp");
    }
    ~BenchDir() {
        std::error_code ec;
        // The error_code overload reports a failed removal in ec instead of throwing from the
        // destructor.
        std::filesystem::remove_all(path, ec);
    }
};

void BM_StoreWrite(benchmark::State& state) {
    BenchDir dir;
    // Each benchmark gets its own new directory and database file, so no earlier run's rows are
    // present.
    auto store = persistence::KvStore::open(dir.path + "/device.sqlite3");
    // The value's size comes from Arg: 100 or 10,000 bytes.
    std::string value(static_cast<std::size_t>(state.range(0)), 'v');
    // Every iteration writes the same namespace and key. Only the value size differs between the
    // two runs.
    for (auto _ : state) store->set("default", "session-drafts", value);
}
BENCHMARK(BM_StoreWrite)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_StoreRead(benchmark::State& state) {
    BenchDir dir;
    auto store = persistence::KvStore::open(dir.path + "/device.sqlite3");
    // The value is stored before the loop, so every timed get looks up a key that exists and holds
    // 1,000 bytes.
    store->set("default", "local-settings", std::string(1000, 'v'));
    for (auto _ : state) benchmark::DoNotOptimize(store->get("default", "local-settings"));
}
BENCHMARK(BM_StoreRead)->Unit(benchmark::kMicrosecond);

// Settings with ten profiles whose environment values are sealed on every save.
settings::Settings sampleSettings() {
    // Ten profiles, each with two environment variables. This data is parsed once, outside any
    // timed loop.
    boost::json::array profiles;
    for (int i = 0; i < 10; ++i)
        profiles.push_back(boost::json::object{
            {"id", "p" + std::to_string(i)},
            {"name", "Profile"},
            {"environmentVariables", boost::json::array{boost::json::object{{"name", "API_KEY"}, {"value", "sk-123456"}},
                                                        boost::json::object{{"name", "MODEL"}, {"value", "m"}}}}});
    return settings::settingsParse(boost::json::object{{"profiles", profiles}, {"inferenceOpenAIKey", "sk-x"}});
}

struct SealedStore {
    BenchDir dir;
    // dir is declared before p, so dir.path is already set when p's initializer opens the database
    // inside it.
    persistence::DevicePersistence p{persistence::KvStore::open(dir.path + "/device.sqlite3")};
    // The sealing key is set in the constructor, before any save, so every saveSettings in these
    // benchmarks runs with sealing configured.
    SealedStore() { p.sealer().setKey(persistence::deriveSealingKey(std::array<unsigned char, 32>{})); }
};

void BM_SaveSealedSettings(benchmark::State& state) {
    SealedStore s;
    auto settings = sampleSettings();
    // The same Settings object is saved on every iteration, so only the save is timed and not
    // building the settings.
    for (auto _ : state) s.p.saveSettings(settings, 1);
}
BENCHMARK(BM_SaveSealedSettings)->Unit(benchmark::kMicrosecond);

void BM_LoadSealedSettings(benchmark::State& state) {
    SealedStore s;
    // Saved once, untimed, so each timed load reads back and unseals that stored copy.
    s.p.saveSettings(sampleSettings(), 1);
    for (auto _ : state) benchmark::DoNotOptimize(s.p.loadSettings());
}
BENCHMARK(BM_LoadSealedSettings)->Unit(benchmark::kMicrosecond);

}  // namespace
