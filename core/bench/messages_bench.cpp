// Normalising and reducing agent sessions: a whole session from scratch, and one
// more message on top of sessions of growing size (which must stay flat).
#include "messages/normalize.hpp"
#include "messages/reducer.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <string>
#include <vector>

using namespace quorvel::messages;
namespace json = boost::json;

namespace {

// One fetched record before normalisation: its id, its creation time in milliseconds and its JSON
// body.
struct Raw {
    std::string id;
    double createdAt;
    json::value record;
};

// uuid(5) gives "6f1c2a3b-0000-4000-8000-000000000005"; the number is zero-padded to twelve
// digits.
std::string uuid(long n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "6f1c2a3b-0000-4000-8000-%012ld", n);
    return buf;
}

json::value outputLine(json::object data) {
    return json::object{{"role", "agent"}, {"content", json::object{{"type", "output"}, {"data", std::move(data)}}}};
}

// The i-th record of a typical Claude session: a user turn, then text, a tool
// call and its result, repeating.
Raw record(long i) {
    // Records are one second apart.
    double t = 1'765'800'000'000.0 + static_cast<double>(i) * 1000;
    std::string id = "m" + std::to_string(i);
    // Four records make one turn, so the tool call (i % 4 == 2) and its result (i % 4 == 3) share
    // the id "toolu_<turn>"; i = 6 and i = 7 both use "toolu_1".
    long turn = i / 4;
    switch (i % 4) {
        case 0:
            return {id, t, json::object{{"role", "user"}, {"content", json::object{{"type", "text"}, {"text", "Please look at file " + std::to_string(turn)}}}, {"meta", json::object{{"sentFrom", "web"}}}}};
        case 1:
            // Each output record names the uuid of the record before it as its parent.
            return {id, t, outputLine({{"type", "assistant"}, {"uuid", uuid(i)}, {"parentUuid", uuid(i - 1)},
                                       {"message", json::object{{"role", "assistant"}, {"model", "m"},
                                                                {"content", json::array{json::object{{"type", "text"}, {"text", "Reading it now; this is a sentence of ordinary length for a reply."}}}},
                                                                {"usage", json::object{{"input_tokens", 1000 + i}, {"output_tokens", 40}}}}}})};
        case 2:
            return {id, t, outputLine({{"type", "assistant"}, {"uuid", uuid(i)}, {"parentUuid", uuid(i - 1)},
                                       {"message", json::object{{"role", "assistant"}, {"model", "m"},
                                                                {"content", json::array{json::object{{"type", "tool_use"}, {"id", "toolu_" + std::to_string(turn)}, {"name", "Read"},
                                                                                                     {"input", json::object{{"file_path", "/home/u/proj/src/f" + std::to_string(turn) + ".ts"}}}}}}}}})};
        default:
            return {id, t, outputLine({{"type", "user"}, {"uuid", uuid(i)}, {"parentUuid", uuid(i - 1)},
                                       {"message", json::object{{"role", "user"},
                                                                {"content", json::array{json::object{{"type", "tool_result"}, {"tool_use_id", "toolu_" + std::to_string(turn)},
                                                                                                     {"content", "export const x = 1;\nexport const y = 2;\n"}}}}}}})};
    }
}

std::vector<Raw> session(long n) {
    std::vector<Raw> out;
    out.reserve(static_cast<std::size_t>(n));
    for (long i = 0; i < n; ++i) out.push_back(record(i));
    return out;
}

std::vector<NormalizedMessage> normalise(const std::vector<Raw>& raws) {
    std::vector<NormalizedMessage> out;
    out.reserve(raws.size());
    // Records for which normalizeRawMessage returns nothing are dropped, so the result can be
    // shorter than the input.
    for (const auto& r : raws)
        if (auto m = normalizeRawMessage(r.id, std::nullopt, r.createdAt, r.record, NormalizeOptions{})) out.push_back(std::move(*m));
    return out;
}

ReducerEnv counterEnv() {
    // Static and shared by every env in the process, so generated ids keep rising across
    // benchmarks and never repeat; the clock is fixed.
    static long next = 0;
    return ReducerEnv{[] { return 1'765'800'000'000.0; }, [] { return "d" + std::to_string(++next); }};
}

void BM_NormalizeAndReduceFromScratch(benchmark::State& state) {
    // Built once; each iteration normalises the records again into a fresh reducer, so both steps
    // are timed.
    auto raws = session(state.range(0));
    auto env = counterEnv();
    for (auto _ : state) {
        ReducerState st = createReducer();
        auto result = reducer(st, normalise(raws), nullptr, env);
        benchmark::DoNotOptimize(result.messages.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_NormalizeAndReduceFromScratch)->Arg(10'000)->Unit(benchmark::kMillisecond);

// One more record (normalised and reduced) on top of a session of range(0)
// records. Each iteration adds the next record of the same session, so the
// state grows by at most the iteration count.
void BM_AddOneMessage(benchmark::State& state) {
    long size = state.range(0);
    auto env = counterEnv();
    ReducerState st = createReducer();
    // The initial session is normalised and reduced before the timed loop; only the additions are
    // measured.
    reducer(st, normalise(session(size)), nullptr, env);
    std::vector<Raw> more;
    // 4,000 extra records match the 4,000 iterations, so each iteration adds a distinct record;
    // indices continue from size, so ids and tool ids continue the same session.
    for (long i = 0; i < 4'000; ++i) more.push_back(record(size + i));
    std::size_t k = 0;
    for (auto _ : state) {
        const Raw& r = more[k++ % more.size()];
        std::vector<NormalizedMessage> batch;
        if (auto m = normalizeRawMessage(r.id, std::nullopt, r.createdAt, r.record, NormalizeOptions{})) batch.push_back(std::move(*m));
        auto result = reducer(st, std::move(batch), nullptr, env);
        benchmark::DoNotOptimize(result.messages.data());
    }
}
BENCHMARK(BM_AddOneMessage)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Iterations(4'000)->Unit(benchmark::kMicrosecond);

// The same with the session's AgentState holding range(0) answered permission
// requests: every call walks the agent state, so this grows with the number of
// answered permissions (not with the number of messages).
void BM_AddOneMessageWithAgentState(benchmark::State& state) {
    long answered = state.range(0);
    auto env = counterEnv();
    ReducerState st = createReducer();
    AgentState as;
    // 4 × answered records hold exactly answered tool calls, toolu_0 to toolu_<answered − 1>,
    // which are the ids given completed requests; answered = 10 gives 40 records.
    std::vector<Raw> history = session(4 * answered);
    for (long i = 0; i < answered; ++i) {
        CompletedRequest c;
        c.tool = "Read";
        c.status = PermissionStatus::Approved;
        c.createdAt = 1'765'800'000'000.0;
        as.completedRequests.emplace_back("toolu_" + std::to_string(i), c);
    }
    reducer(st, normalise(history), &as, env);
    std::vector<Raw> more;
    // These records continue past the answered calls, so the tool calls they add have no completed
    // request.
    for (long i = 0; i < 4'000; ++i) more.push_back(record(4 * answered + i));
    std::size_t k = 0;
    for (auto _ : state) {
        const Raw& r = more[k++ % more.size()];
        std::vector<NormalizedMessage> batch;
        if (auto m = normalizeRawMessage(r.id, std::nullopt, r.createdAt, r.record, NormalizeOptions{})) batch.push_back(std::move(*m));
        // The same agent state is passed on every call, so each call works with all answered
        // requests.
        auto result = reducer(st, std::move(batch), &as, env);
        benchmark::DoNotOptimize(result.messages.data());
    }
}
BENCHMARK(BM_AddOneMessageWithAgentState)->Arg(10)->Arg(1'000)->Iterations(4'000)->Unit(benchmark::kMicrosecond);

// One more sub-agent message under a Task that already has range(0) children:
// the Task is emitted again with its children, which are shared snapshots.
void BM_AddSubAgentMessage(benchmark::State& state) {
    long size = state.range(0);
    auto env = counterEnv();
    ReducerState st = createReducer();
    // A message holding one Task tool call with the id "task-call" and the given prompt.
    auto task = [](const std::string& id, const std::string& prompt) {
        NormalizedMessage m;
        m.id = id;
        m.role = Role::Agent;
        NormalizedItem call;
        call.type = ItemType::ToolCall;
        call.id = "task-call";
        call.name = "Task";
        call.input = json::object{{"prompt", prompt}};
        m.items.push_back(call);
        return m;
    };
    auto sub = [](long i) {
        NormalizedMessage m;
        m.id = "s" + std::to_string(i);
        m.role = Role::Agent;
        m.isSidechain = true;
        NormalizedItem it;
        // The first sub-agent message is a Sidechain item whose text equals the Task's prompt
        // "go"; every later one is a Text item whose parent is the uuid of the one before, forming
        // a single chain.
        if (i == 0) {
            it.type = ItemType::Sidechain;
            it.text = "go";
        } else {
            it.type = ItemType::Text;
            it.text = "sub-agent step";
            it.parentUUID = uuid(i - 1);
        }
        it.uuid = uuid(i);
        m.items.push_back(it);
        return m;
    };
    std::vector<NormalizedMessage> setup{task("t", "go")};
    for (long i = 0; i < size; ++i) setup.push_back(sub(i));
    reducer(st, std::move(setup), nullptr, env);
    // Continues the chain from where the setup ended, so each iteration adds the next child under
    // the same Task.
    long i = size;
    for (auto _ : state) {
        auto result = reducer(st, {sub(i++)}, nullptr, env);
        benchmark::DoNotOptimize(result.messages.data());
    }
}
BENCHMARK(BM_AddSubAgentMessage)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Iterations(2'000)->Unit(benchmark::kMicrosecond);

}  // namespace
