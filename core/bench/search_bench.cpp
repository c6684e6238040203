// The conversation search index: building it for 100,000 messages (what a start
// with many loaded sessions costs), adding one new message to an index of that
// size, and answering a query against it.
#include "search/message_index.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace quorvel;
using messages::Message;

namespace {

constexpr int kSessions = 200;

// Words drawn from a skewed vocabulary, so common and rare words both exist, as in real text.
class Words {
public:
    Words() {
        static constexpr const char* kBase[] = {"the", "test", "build", "error", "function", "return", "file", "change", "commit", "branch",
                                                "review", "fix", "update", "config", "server", "client", "request", "response", "cache", "index"};
        for (const char* w : kBase) vocabulary_.emplace_back(w);
        for (int i = 0; i < 5000; ++i) vocabulary_.push_back("word" + std::to_string(i));
    }
    std::string sentence(std::mt19937& rng, int words) {
        std::string out;
        std::geometric_distribution<int> pick(0.002);
        for (int i = 0; i < words; ++i) {
            if (i) out += ' ';
            out += vocabulary_[static_cast<std::size_t>(pick(rng)) % vocabulary_.size()];
        }
        return out;
    }

private:
    std::vector<std::string> vocabulary_;
};

std::vector<Message> conversation(int count) {
    Words words;
    std::mt19937 rng(7);
    std::vector<Message> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        Message m;
        m.id = "m" + std::to_string(i);
        m.createdAt = i;
        switch (i % 4) {
            case 0: m.kind = Message::Kind::UserText; m.text = words.sentence(rng, 15); break;
            case 3:
                m.kind = Message::Kind::ToolCall;
                m.tool.emplace();
                m.tool->name = "Bash";
                m.tool->input = boost::json::object{{"command", "npm run " + words.sentence(rng, 3)}};
                break;
            default: m.kind = Message::Kind::AgentText; m.text = words.sentence(rng, 60) + "\n" + words.sentence(rng, 30); break;
        }
        out.push_back(std::move(m));
    }
    return out;
}

void fill(search::MessageIndex& index, const std::vector<Message>& all) {
    // As sessions load: a page of messages per session at a time.
    const std::size_t perSession = all.size() / kSessions;
    for (int s = 0; s < kSessions; ++s) {
        std::vector<const Message*> page;
        for (std::size_t i = 0; i < perSession; ++i) page.push_back(&all[static_cast<std::size_t>(s) * perSession + i]);
        index.put("session-" + std::to_string(s), page);
    }
}

// Second argument 1: everything in one transaction, as the app's index worker
// takes what a start-up brings at once; 0: a transaction per session's page.
void BM_IndexAll(benchmark::State& state) {
    auto all = conversation(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        search::MessageIndex index;
        if (state.range(1) != 0) index.inTransaction([&] { fill(index, all); });
        else fill(index, all);
        benchmark::DoNotOptimize(index.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_IndexAll)->Args({100'000, 0})->Args({100'000, 1})->Unit(benchmark::kMillisecond)->Iterations(1);

// As the app builds it at start: sessions spread over one index per core, each
// filled on its own thread in one transaction. Wall time is what counts here.
void BM_IndexAllSharded(benchmark::State& state) {
    auto all = conversation(static_cast<int>(state.range(0)));
    const auto shards = static_cast<std::size_t>(state.range(1));
    const std::size_t perSession = all.size() / kSessions;
    for (auto _ : state) {
        std::vector<std::unique_ptr<search::MessageIndex>> indexes;
        for (std::size_t i = 0; i < shards; ++i) indexes.push_back(std::make_unique<search::MessageIndex>());
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < shards; ++i)
            threads.emplace_back([&, i] {
                auto& index = *indexes[i];
                index.inTransaction([&] {
                    for (std::size_t s = i; s < static_cast<std::size_t>(kSessions); s += shards) {
                        std::vector<const Message*> page;
                        for (std::size_t k = 0; k < perSession; ++k) page.push_back(&all[s * perSession + k]);
                        index.put("session-" + std::to_string(s), page);
                    }
                });
            });
        for (auto& t : threads) t.join();
        std::size_t total = 0;
        for (auto& index : indexes) total += index->size();
        benchmark::DoNotOptimize(total);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_IndexAllSharded)->Args({100'000, 1})->Args({100'000, 2})->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_OneNewMessage(benchmark::State& state) {
    auto all = conversation(static_cast<int>(state.range(0)));
    search::MessageIndex index;
    fill(index, all);
    Words words;
    std::mt19937 rng(11);
    int n = 0;
    for (auto _ : state) {
        Message m;
        m.id = "new-" + std::to_string(n++);
        m.kind = Message::Kind::AgentText;
        m.createdAt = 200'000.0 + n;
        m.text = words.sentence(rng, 60);
        index.put("session-0", {&m});
    }
}
BENCHMARK(BM_OneNewMessage)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void BM_Query(benchmark::State& state) {
    static const auto all = conversation(100'000);
    static auto index = [] {
        auto made = std::make_unique<search::MessageIndex>();
        fill(*made, all);
        return made;
    }();
    static constexpr const char* kQueries[] = {"error", "word12 word40", "bui", "word4999", "server respo", "fix the"};
    const char* q = kQueries[state.range(0)];
    for (auto _ : state) benchmark::DoNotOptimize(index->query(q));
    state.SetLabel(q);
}
BENCHMARK(BM_Query)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

}  // namespace
