// Recorded sessions run through normalisation and the reducer end to end.
#include "builders.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace quorvel::messages;
using namespace quorvel::messages::testing;

namespace {

// Base that the fixture's recorded times are compared against. Expected values are written as
// offsets from it, such as T0 + 5000 for the Edit permission date.
constexpr std::int64_t T0 = 1765800000000;

// Returns the first top-level tool call with that name, in byId key order, or nullptr. Children
// nested in a Task are not searched.
const json::object* findTool(const Screen& s, std::string_view name) {
    for (const auto& [id, m] : s.byId)
        if (m.at("kind") == "tool-call" && m.at("tool").at("name") == json::value(name)) return &m.as_object();
    return nullptr;
}

// The conversation without display ids (which differ between runs), in a stable order.
std::vector<std::string> canonical(const Screen& s) {
    // One serialized string per top-level message; nested children stay inside their parent's
    // string.
    std::vector<std::string> out;
    for (const auto& [id, m] : s.byId) {
        json::value copy = m;
        // Depth-first walk with an explicit stack: each popped object loses its "id" and pushes
        // its children, so ids are stripped at every depth.
        std::vector<json::value*> stack{&copy};
        while (!stack.empty()) {
            json::value* v = stack.back();
            stack.pop_back();
            // as_object() throws if a node reached is not an object, which fails the test.
            v->as_object().erase("id");
            if (auto* children = v->as_object().if_contains("children"))
                for (auto& c : children->as_array()) stack.push_back(&c);
        }
        out.push_back(json::serialize(copy));
    }
    // Sorting removes the dependence on map order, which follows display ids. Those ids come from
    // FixedEnv's counter and differ when batching differs.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(Session, RecordedClaudeSessionWithPermissions) {
    auto messages = loadSession("claude_session.jsonl");
    // Permission requests from the agent state, matched against tool calls by the reducer in the
    // same call.
    auto waiting = parseAgentState(loadJson("claude_agent_state.json"));
    FixedEnv fx;
    ReducerState st = createReducer();
    Screen screen;
    auto r = reducer(st, messages, &waiting, fx.env);
    screen.apply(r);

    EXPECT_TRUE(r.hasReadyEvent);
    ASSERT_TRUE(r.usage.has_value());
    // The expected context size is written as the sum of two fixture figures, 1500 + 10400 =
    // 11900.
    EXPECT_EQ(r.usage->contextSize, 1500 + 10400);
    ASSERT_TRUE(r.todos.has_value());
    EXPECT_EQ(r.todos->as_array().size(), 2u);

    // Each comparison adds 1 or 0 to its counter.
    std::size_t users = 0, thinking = 0, titles = 0;
    for (const auto& [id, m] : screen.byId) {
        users += m.at("kind") == "user-text";
        // Counts any message carrying an isThinking key, whatever its value.
        thinking += m.as_object().contains("isThinking");
        titles += m.at("kind") == "agent-event" && m.at("event").at("message") == "Title changed to \"Fix add()\"";
    }
    EXPECT_EQ(users, 1u);
    EXPECT_EQ(thinking, 1u);
    EXPECT_EQ(titles, 1u);

    const auto* task = findTool(screen, "Task");
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->at("tool").at("state"), "completed");
    EXPECT_EQ(task->at("tool").at("result"), "add() subtracts instead of adding.");
    const auto& children = task->at("children").as_array();
    ASSERT_EQ(children.size(), 4u);
    EXPECT_EQ(children[0].at("kind"), "user-text");
    EXPECT_EQ(children[2].at("tool").at("name"), "Bash");
    EXPECT_EQ(children[2].at("tool").at("state"), "completed");

    const auto* edit = findTool(screen, "Edit");
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->at("tool").at("state"), "completed");
    // T0 + 5000 is far from FixedEnv's clock of 5,000,000, so the date must come from the recorded
    // data.
    EXPECT_EQ(edit->at("tool").at("permission").at("date"), json::value(T0 + 5000));

    // The denied command: the denial wins, the agent's error result is not taken,
    // and the input is the one the permission request carried.
    ASSERT_EQ(screen.byId.size(), screen.order.size());
    // Found by exact input, which must be the input carried by the permission request.
    const json::object* rm = nullptr;
    for (const auto& [id, m] : screen.byId)
        if (m.at("kind") == "tool-call" && m.at("tool").at("input") == json::parse(R"({"command":"rm -rf build"})"))
            rm = &m.as_object();
    ASSERT_NE(rm, nullptr);
    EXPECT_EQ(rm->at("tool").at("state"), "error");
    EXPECT_EQ(rm->at("tool").at("result"), json::parse(R"({"error":"Not the build folder"})"));
    // Copied because rm points into a map value that the next apply may replace.
    std::string rmId(rm->at("id").as_string());

    const auto* write = findTool(screen, "Write");
    ASSERT_NE(write, nullptr);
    EXPECT_EQ(write->at("tool").at("state"), "running");
    EXPECT_EQ(write->at("tool").at("permission").at("status"), "pending");
    EXPECT_EQ(write->at("createdAt"), json::value(T0 + 9100));

    // The write is then cancelled.
    auto cancelled = parseAgentState(loadJson("claude_agent_state_final.json"));
    // Same reducer state, no new records, only the newer agent state, so every change comes from
    // that state.
    auto r2 = reducer(st, {}, &cancelled, fx.env);
    screen.apply(r2);
    // The denial of the command learns its decision too: in the first call it was met
    // in the same batch as its call, where only status and reason are recorded.
    ASSERT_EQ(r2.messages.size(), 2u);
    EXPECT_EQ(screen.byId.at(rmId).at("tool").at("permission").at("decision"), "denied");
    // Looked up again because the earlier pointer referred to a value that apply has just
    // replaced.
    write = findTool(screen, "Write");
    EXPECT_EQ(write->at("tool").at("state"), "error");
    EXPECT_EQ(write->at("tool").at("permission").at("status"), "canceled");
    EXPECT_EQ(write->at("tool").at("permission").at("decision"), "abort");
    EXPECT_EQ(write->at("tool").at("result"), json::parse(R"({"error":"Session aborted"})"));
}

TEST(Session, OtherAgentsReduceToTheirConversations) {
    struct Case {
        const char* file;
        std::size_t shown;
        const char* lastTool;
    };
    // shown is the expected number of top-level messages; lastTool names a tool call that must be
    // present.
    for (Case c : {Case{"codex_session.jsonl", 6, "CodexPatch"}, Case{"acp_session.jsonl", 7, "execute"},
                   Case{"session_protocol.jsonl", 7, "file"}}) {
        SCOPED_TRACE(c.file);
        FixedEnv fx;
        ReducerState st = createReducer();
        Screen screen;
        screen.apply(reducer(st, loadSession(c.file), nullptr, fx.env));
        EXPECT_EQ(screen.size(), c.shown);
        const auto* tool = findTool(screen, c.lastTool);
        ASSERT_NE(tool, nullptr);
        // Only session_protocol's "file" call is expected to remain running; the others are
        // expected completed.
        EXPECT_EQ(tool->at("tool").at("state"), std::string_view(c.lastTool) == "file" ? "running" : "completed");
    }
}

// Feeding the same records in one batch, one at a time, or in random slices with
// earlier slices delivered again, gives the same conversation.
TEST(Session, BatchingDoesNotChangeTheConversation) {
    for (const char* file : {"claude_session.jsonl", "codex_session.jsonl", "acp_session.jsonl", "session_protocol.jsonl"}) {
        SCOPED_TRACE(file);
        auto messages = loadSession(file);
        auto run = [&](auto&& slices) {
            FixedEnv fx;
            ReducerState st = createReducer();
            Screen screen;
            std::optional<json::value> todos;
            std::optional<double> context;
            for (auto& batch : slices) {
                auto r = reducer(st, batch, nullptr, fx.env);
                screen.apply(r);
                if (r.todos) todos = r.todos;
                if (r.usage) context = r.usage->contextSize;
            }
            return std::make_tuple(canonical(screen), todos, context);
        };
        // Baseline: all records in one reducer call.
        auto whole = run(std::vector<std::vector<NormalizedMessage>>{messages});

        std::vector<std::vector<NormalizedMessage>> single;
        for (const auto& m : messages) single.push_back({m});
        EXPECT_EQ(run(single), whole);

        std::mt19937 rng(7);
        for (int round = 0; round < 20; ++round) {
            std::vector<std::vector<NormalizedMessage>> slices;
            for (std::size_t i = 0; i < messages.size();) {
                // Slices hold 1 to 4 records with the end clamped, so 10 records cut 3, 4, 4 give
                // [0,3), [3,7) and [7,10).
                std::size_t n = 1 + rng() % 4;
                slices.emplace_back(messages.begin() + static_cast<long>(i),
                                    messages.begin() + static_cast<long>(std::min(messages.size(), i + n)));
                i += n;
                // About one time in three, a copy of an earlier slice, possibly the one just
                // added, is delivered again. The reducer must then ignore records it has already
                // seen.
                if (rng() % 3 == 0) slices.push_back(slices[rng() % slices.size()]);  // a repeated batch
            }
            EXPECT_EQ(run(slices), whole) << "round " << round;
        }
    }
}

// Damaged records (keys removed, values of the wrong kind, nulls, odd strings)
// are dropped or normalised, never thrown on, and whatever comes out reduces.
TEST(Session, DamagedRecordsNeverBreakNormalisationOrTheReducer) {
    // The "raw" field of each fixture line, before normalisation.
    std::vector<json::value> raws;
    for (const char* file : {"claude_session.jsonl", "codex_session.jsonl", "acp_session.jsonl", "session_protocol.jsonl"}) {
        std::istringstream in(readFile(file));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) raws.push_back(json::parse(line).at("raw"));
    }
    std::mt19937 rng(11);
    // Wrong types, empty values, and strings shaped like an id, a tool name and item kinds.
    const json::value replacements[] = {nullptr, true, 0, -1.5, "", "\xFF\xFE", json::array{}, json::object{},
                                        "6f1c2a3b-0000-4000-8000-000000000001", "Task", "tool-call", "text"};
    FixedEnv fx;
    ReducerState st = createReducer();
    std::size_t kept = 0;
    // 3000 rounds, each copying a random raw record and applying 1 to 3 edits.
    for (int round = 0; round < 3000; ++round) {
        json::value v = raws[rng() % raws.size()];
        for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
            // Walk to a random object inside the record and damage one of its keys.
            json::value* at = &v;
            // Descends up to 6 levels, stopping at a leaf or, with a one-in-three chance, at any
            // step, so shallow and deep values both get hit.
            for (int depth = 0; depth < 6; ++depth) {
                std::vector<json::value*> inner;
                if (at->is_object())
                    for (auto& kv : at->as_object()) inner.push_back(&kv.value());
                else if (at->is_array())
                    for (auto& x : at->as_array()) inner.push_back(&x);
                if (inner.empty() || rng() % 3 == 0) break;
                at = inner[rng() % inner.size()];
            }
            // In a non-empty object, one key in four is erased, otherwise its value is replaced.
            // Any other node is replaced whole, the entire record if at never moved.
            if (at->is_object() && !at->as_object().empty()) {
                auto& o = at->as_object();
                auto it = o.begin() + static_cast<long>(rng() % o.size());
                if (rng() % 4 == 0) o.erase(it);
                else it->value() = replacements[rng() % std::size(replacements)];
            } else {
                *at = replacements[rng() % std::size(replacements)];
            }
        }
        std::optional<NormalizedMessage> m;
        // The id is unique per round and createdAt is the round number. One state is shared across
        // rounds, so damaged messages pile up in a single reducer.
        ASSERT_NO_THROW(m = normalizeRawMessage("x" + std::to_string(round), std::nullopt, round, v, {}));
        // nullopt means normalisation dropped the record.
        if (!m) continue;
        ++kept;
        (void)json::serialize(toJson(*m));
        ASSERT_NO_THROW(reducer(st, {*m}, nullptr, fx.env));
    }
    // Fails if damage caused every record to be dropped, which would leave the reducer unchecked.
    EXPECT_GT(kept, 20u);  // some damaged records stay valid and reach the reducer
}
