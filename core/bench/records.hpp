// The agent records both benchmark runners use: core/bench/*.cpp and the
// Node counterpart in node/bench.mjs build the same ones.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <string>

namespace quorvel::bench {

namespace json = boost::json;

// Deterministic text so both runners see the same records (mirrored in node/bench.mjs).
inline std::string words(int seed, std::size_t length) {
    // There are exactly 20 words, which matches the % 20 below, so the index always stays in
    // range.
    static const char* const kWords[] = {"the", "session", "file", "update", "agent", "function", "returns", "value",
                                         "test", "because", "config", "build", "error", "path", "we", "should",
                                         "check", "memory", "result", "client"};
    std::string out;
    // Unsigned 32-bit arithmetic wraps modulo 2^32, so the sequence is the same on every platform,
    // and the Node runner must reproduce it. The +1 makes seed 0 start from x = 1 rather than 0.
    std::uint32_t x = static_cast<std::uint32_t>(seed) * 2654435761u + 1;
    // The loop stops once the length is reached or passed, so the text can overrun by one word and
    // its space. For example, length 40 with 38 characters so far, plus " session", gives 46.
    while (out.size() < length) {
        // A linear congruential step. The word is chosen from bits 16 and up, not the low bits.
        x = x * 1103515245u + 12345u;
        // The space goes only between words, so there is no leading or trailing space.
        if (!out.empty()) out.push_back(' ');
        out += kWords[(x >> 16) % 20];
    }
    return out;
}

// An agent output line as the command-line tool writes it, about 1 KB of JSON.
inline json::value agentRecord(int i) {
    json::array content;
    // Every fourth record (i = 3, 7, 11, ...) is a Bash tool call, and the rest are plain text.
    if (i % 4 == 3) {
        content.push_back(json::object{{"type", "tool_use"},
                                       {"id", "toolu_" + std::to_string(100000 + i)},
                                       {"name", "Bash"},
                                       {"input", json::object{{"command", "grep -rn " + words(i, 40) + " src/"},
                                                              {"description", words(i + 1, 420)}}}});
    } else {
        // words(i, ...) depends only on i, so record i is the same text in every run and in both
        // runners.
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

}  // namespace quorvel::bench
