// Decryption of a fetched page of agent messages and derivation of the
// account root. The Node counterpart in node/ does the same work; run
// node/compare.sh to see both side by side.
#include "crypto/encryption.hpp"
#include "crypto/primitives.hpp"
#include "encoding/json_text.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <string>
#include <vector>

namespace {

namespace json = boost::json;
using namespace quorvel::crypto;

constexpr int kBatch = 1000;

// Deterministic text so both runners see the same records (mirrored in node/bench.mjs).
std::string words(int seed, std::size_t length) {
    static const char* const kWords[] = {"the", "session", "file", "update", "agent", "function", "returns", "value",
                                         "test", "because", "config", "build", "error", "path", "we", "should",
                                         "check", "memory", "result", "client"};
    std::string out;
    std::uint32_t x = static_cast<std::uint32_t>(seed) * 2654435761u + 1;
    while (out.size() < length) {
        x = x * 1103515245u + 12345u;
        if (!out.empty()) out.push_back(' ');
        out += kWords[(x >> 16) % 20];
    }
    return out;
}

// An agent output line as the command-line tool writes it, about 1 KB of JSON.
json::value agentRecord(int i) {
    json::array content;
    if (i % 4 == 3) {
        content.push_back(json::object{{"type", "tool_use"},
                                       {"id", "toolu_" + std::to_string(100000 + i)},
                                       {"name", "Bash"},
                                       {"input", json::object{{"command", "grep -rn " + words(i, 40) + " src/"},
                                                              {"description", words(i + 1, 420)}}}});
    } else {
        content.push_back(json::object{{"type", "text"}, {"text", words(i, 560)}});
    }
    return json::object{
        {"role", "agent"},
        {"content",
         json::object{{"type", "output"},
                      {"data", json::object{{"type", "assistant"},
                                            {"uuid", "5f0c6a8e-1b2d-4c3e-9f40-" + std::to_string(100000000000 + i)},
                                            {"parentUuid", "5f0c6a8e-1b2d-4c3e-9f40-" + std::to_string(100000000000 + i - 1)},
                                            {"isSidechain", false},
                                            {"message", json::object{{"role", "assistant"},
                                                                     {"model", "claude-sonnet-4-5"},
                                                                     {"content", std::move(content)},
                                                                     {"usage", json::object{{"input_tokens", 1200 + i},
                                                                                            {"output_tokens", 85 + i % 50},
                                                                                            {"cache_read_input_tokens", 50000},
                                                                                            {"service_tier", "standard"}}}}}}}}},
        {"meta", json::object{{"sentFrom", "cli"}}}};
}

Key benchSecret() {
    Key k;
    for (std::size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return k;
}

struct Page {
    Encryption root = Encryption::create(benchSecret());
    std::shared_ptr<SessionEncryption> session;
    std::vector<ServerMessage> messages;
    std::size_t plaintextBytes = 0;

    explicit Page(bool dataKey) {
        std::optional<Key> key;
        if (dataKey) key = randomKey();
        root.initializeSessions({{"bench-session", key}});
        session = root.getSessionEncryption("bench-session");
        for (int i = 0; i < kBatch; ++i) {
            const json::value record = agentRecord(i);
            plaintextBytes += quorvel::encoding::toCompactJson(record).size();
            messages.push_back(ServerMessage{"msg-" + std::to_string(i), i + 1, std::nullopt,
                                             json::object{{"t", "encrypted"}, {"c", session->encryptRaw(record)}},
                                             1700000000000 + i});
        }
    }
};

void decryptPage(benchmark::State& state, bool dataKey) {
    Page page(dataKey);
    for (auto _ : state) {
        // Cold: every record is opened. Dropping the previous batch is timed too,
        // as Node's collector is timed on its side.
        page.root.cache()->clearAll();
        auto out = page.session->decryptMessages(page.messages);
        benchmark::DoNotOptimize(out.data());
        if (!out.back().content) state.SkipWithError("record did not open");
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.plaintextBytes));
    state.counters["avg_record_bytes"] = static_cast<double>(page.plaintextBytes) / kBatch;
}

void BM_DecryptMessages_Legacy(benchmark::State& state) { decryptPage(state, false); }
void BM_DecryptMessages_DataKey(benchmark::State& state) { decryptPage(state, true); }

void BM_EncryptionCreate(benchmark::State& state) {
    const Key secret = benchSecret();
    for (auto _ : state) {
        Encryption root = Encryption::create(secret);
        benchmark::DoNotOptimize(root.contentDataKey().data());
    }
}

}  // namespace

BENCHMARK(BM_DecryptMessages_Legacy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecryptMessages_DataKey)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncryptionCreate)->Unit(benchmark::kMicrosecond);
