// Decoding and validating pushed updates: 100,000 realistic `new-message`
// updates as they come off the realtime channel (JSON text to typed message),
// the hot path of a busy session.
#include "formats/updates.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <string>
#include <vector>

using namespace quorvel::formats;
namespace json = boost::json;

namespace {

// Every run decodes all 100,000 texts, so the item and byte rates count whole passes over this
// fixed set.
constexpr int kUpdates = 100'000;

// A base64 envelope of the size an agent text turn typically has (~1.5 KB).
std::string envelope(int i) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Lengths run from 1,500 to 2,580 characters in steps of 180 and repeat every seven updates; i
    // = 3 gives 2,040, and each length is a multiple of four.
    std::string c(1500 + (i % 7) * 180, 'A');
    // Characters are picked by (k * 31 + i) % 64, so neighbouring updates differ in content; the
    // last one is then replaced by a padding sign.
    for (std::size_t k = 0; k < c.size(); ++k) c[k] = kAlphabet[(k * 31 + static_cast<std::size_t>(i)) % 64];
    c.back() = '=';
    return c;
}

std::vector<std::string> updates() {
    std::vector<std::string> out;
    out.reserve(kUpdates);
    const double t0 = 1'765'800'000'000.0;
    for (int i = 0; i < kUpdates; ++i) {
        json::object message{{"id", "cmj" + std::to_string(100000 + i) + "x7q2k9"},
                             {"seq", i + 1},
                             {"content", json::object{{"t", "encrypted"}, {"c", envelope(i)}}},
                             {"createdAt", t0 + i * 250},
                             {"updatedAt", t0 + i * 250}};
        // Only every third message (i = 0, 3, 6, …) carries a localId, 33,334 of the 100,000, so
        // both message shapes are decoded.
        if (i % 3 == 0) message["localId"] = "6f1c2a3b-0000-4000-8000-" + std::to_string(100000000000 + i);
        json::object body{{"t", "new-message"}, {"sid", "cmi9s0abc0001lb14zelto"}, {"message", std::move(message)}};
        json::object container{{"id", "cmj" + std::to_string(900000 + i) + "upd"},
                               {"seq", 50000 + i},
                               {"body", std::move(body)},
                               {"createdAt", t0 + i * 250}};
        // Serialised outside the timed loop, so only parsing and validation from text are
        // measured.
        out.push_back(json::serialize(container));
    }
    return out;
}

void BM_DecodeAndValidateNewMessages(benchmark::State& state) {
    static const std::vector<std::string> texts = updates();
    std::size_t bytes = 0;
    for (const auto& t : texts) bytes += t.size();
    for (auto _ : state) {
        std::size_t accepted = 0;
        for (const auto& t : texts) {
            auto update = decodeUpdateContainer(t);
            // A container that fails to decode is skipped rather than ending the pass; the check
            // after the loop reports it.
            if (!update) continue;
            auto added = newMessageOf(*update);
            accepted += added.has_value();
            benchmark::DoNotOptimize(added);
        }
        // Every text must pass both the container decode and the new-message check, or the run is
        // marked as an error.
        if (accepted != texts.size()) state.SkipWithError("an update was rejected");
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(texts.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_DecodeAndValidateNewMessages)->Unit(benchmark::kMillisecond);

}  // namespace
