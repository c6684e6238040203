// Ingest of one fetched page of 1,000 agent records, the way the sync engine
// takes it in: the page's JSON text parsed and checked, every record decrypted
// (cold cache), normalised and reduced into a fresh session. node/bench.mjs
// does the least a JavaScript client must do with the same bytes; run
// node/compare.sh for the ratio. With QUORVEL_BENCH_PAGES set to a folder the
// pages are also written there (with their keys) for the Node side to read.
#include "crypto/encryption.hpp"
#include "crypto/envelopes.hpp"
#include "encoding/base64.hpp"
#include "formats/updates.hpp"
#include "messages/normalize.hpp"
#include "messages/reducer.hpp"
#include "records.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

namespace json = boost::json;
using namespace quorvel;

constexpr int kBatch = 1000;

crypto::Key fixedKey(int mul, int add) {
    crypto::Key k;
    for (std::size_t i = 0; i < k.size(); ++i) k.data()[i] = static_cast<std::uint8_t>(i * mul + add);
    return k;
}

struct IngestPage {
    crypto::Encryption root = crypto::Encryption::create(fixedKey(7, 3));
    std::shared_ptr<crypto::SessionEncryption> session;
    std::string text;

    explicit IngestPage(bool dataKey) {
        std::optional<crypto::Key> key;
        if (dataKey) key = fixedKey(13, 5);
        root.initializeSessions({{"bench-session", key}});
        session = root.getSessionEncryption("bench-session");
        json::array list;
        for (int i = 0; i < kBatch; ++i) {
            json::object m{{"id", "cmj" + std::to_string(100000 + i) + "x7q2k9"},
                           {"seq", i + 1},
                           {"localId", nullptr},
                           {"content", json::object{{"t", "encrypted"}, {"c", session->encryptRaw(bench::agentRecord(i))}}},
                           {"createdAt", 1700000000000 + i},
                           {"updatedAt", 1700000000000 + i}};
            list.push_back(std::move(m));
        }
        text = json::serialize(json::object{{"messages", std::move(list)}, {"hasMore", false}});
        if (const char* dir = std::getenv("QUORVEL_BENCH_PAGES")) {
            const crypto::Key k = key.value_or(fixedKey(7, 3));
            json::object file{{"variant", dataKey ? "dataKey" : "legacy"},
                              {"key", encoding::encodeBase64(k.bytes())},
                              {"page", text}};
            std::ofstream(std::string(dir) + (dataKey ? "/datakey.json" : "/legacy.json")) << json::serialize(file);
        }
    }
};

void ingest(benchmark::State& state, bool dataKey) {
    IngestPage page(dataKey);
    const messages::ReducerEnv env{[] { return 1'765'800'000'000.0; }, [] { return std::string("d"); }};
    for (auto _ : state) {
        page.root.cache()->clearAll();
        auto decoded = formats::decodeMessagesPage(page.text);
        if (!decoded) {
            state.SkipWithError("page rejected");
            break;
        }
        const auto opened = page.session->decryptMessages(std::span<const crypto::ServerMessage>(decoded->messages));
        auto batch = messages::normalizeMessages(opened);
        if (batch.size() != kBatch) {
            state.SkipWithError("a record did not open or normalise");
            break;
        }
        messages::ReducerState reduced = messages::createReducer();
        auto result = messages::reducer(reduced, std::move(batch), nullptr, env);
        benchmark::DoNotOptimize(result.messages.data());
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.text.size()));
}

// The floor under any ingest of the page: every body's base64 decoded and its
// envelope opened into one reused buffer, nothing parsed. What Node's minimum
// pays on top of this (and what the full ingest does) is JSON.
void openOnly(benchmark::State& state, bool dataKey) {
    IngestPage page(dataKey);
    const auto decoded = formats::decodeMessagesPage(page.text);
    std::vector<std::string_view> bodies;
    for (const auto& m : decoded->messages) bodies.push_back(m.content.at("c").get_string());
    const crypto::Key legacy = fixedKey(7, 3);
    const crypto::AESGCMKey aes(fixedKey(13, 5));
    encoding::Bytes envelope;
    std::vector<std::uint8_t> plain;
    for (auto _ : state) {
        std::size_t opened = 0;
        for (const auto body : bodies) {
            if (!encoding::decodeBase64Into(body, envelope)) continue;
            if (dataKey) {
                plain.resize(envelope.size() - crypto::kAESGCMOverhead);
                opened += aes.openInto(std::span<const std::uint8_t>(envelope).subspan(1), plain.data()) ? 1 : 0;
            } else {
                plain.resize(envelope.size() - crypto::kSecretBoxOverhead);
                opened += crypto_secretbox_open_easy(plain.data(), envelope.data() + 24, envelope.size() - 24,
                                                     envelope.data(), legacy.data()) == 0;
            }
        }
        if (opened != kBatch) {
            state.SkipWithError("a record did not open");
            break;
        }
        benchmark::DoNotOptimize(plain.data());
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_IngestFloor_Legacy(benchmark::State& state) { openOnly(state, false); }
void BM_IngestFloor_DataKey(benchmark::State& state) { openOnly(state, true); }

void BM_Ingest_Legacy(benchmark::State& state) { ingest(state, false); }
void BM_Ingest_DataKey(benchmark::State& state) { ingest(state, true); }

}  // namespace

BENCHMARK(BM_Ingest_Legacy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ingest_DataKey)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IngestFloor_Legacy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IngestFloor_DataKey)->Unit(benchmark::kMillisecond);
