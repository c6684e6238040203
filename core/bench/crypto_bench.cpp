// Decryption of a fetched page of agent messages and derivation of the
// account root. The Node counterpart in node/ does the same work; run
// node/compare.sh to see both side by side.
#include "crypto/encryption.hpp"
#include "crypto/primitives.hpp"
#include "encoding/json_text.hpp"
#include "records.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <string>
#include <vector>

namespace {

namespace json = boost::json;
using namespace quorvel::crypto;
using quorvel::bench::agentRecord;

constexpr int kBatch = 1000;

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
