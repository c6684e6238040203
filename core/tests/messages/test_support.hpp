// Shared helpers of the message tests: fixture loading and deterministic reducer runs.
#pragma once

#include "messages/normalize.hpp"
#include "messages/reducer.hpp"

#include <boost/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel::messages::testing {

inline std::string readFile(const std::string& relative) {
    std::ifstream in(std::string(QUORVEL_TEST_DATA) + "/messages/" + relative, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline json::value loadJson(const std::string& relative) { return json::parse(readFile(relative)); }

// A recorded session: one server message per line, {"id", "localId", "createdAt", "raw"}.
inline std::vector<NormalizedMessage> loadSession(const std::string& relative, NormalizeOptions options = {}) {
    std::vector<NormalizedMessage> out;
    std::istringstream lines(readFile(relative));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        auto rec = json::parse(line).as_object();
        std::optional<std::string> localId;
        if (rec["localId"].is_string()) localId = std::string(rec["localId"].as_string());
        auto m = normalizeRawMessage(rec["id"].as_string(), localId, rec["createdAt"].to_number<double>(), rec["raw"], options);
        if (m) out.push_back(std::move(*m));
    }
    return out;
}

// A clock that stands still and ids "id1", "id2", ... so that runs can be compared.
struct FixedEnv {
    double clock = 5'000'000;
    int counter = 0;
    ReducerEnv env{[this] { return clock; }, [this] { return "id" + std::to_string(++counter); }};
};

// Everything the session screen would show: the latest version of each emitted
// message, children included, keyed by display id.
struct Screen {
    std::map<std::string, json::value> byId;
    std::vector<std::string> order;
    json::array todos;
    bool ready = false;

    void apply(const ReducerResult& r) {
        for (const auto& m : r.messages) {
            if (!byId.contains(m->id)) order.push_back(m->id);
            byId[m->id] = toJson(*m);
        }
        if (r.todos && r.todos->is_array()) todos = r.todos->as_array();
        ready = ready || r.hasReadyEvent;
    }
    const json::object& at(std::size_t i) const { return byId.at(order.at(i)).as_object(); }
    std::size_t size() const { return order.size(); }
};

}  // namespace quorvel::messages::testing
