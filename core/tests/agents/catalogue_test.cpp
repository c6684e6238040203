/*
 * Tests the agent catalogue: the built-in permission modes and models for each agent, session
 * metadata replacing them, how agent names map to an agent, and how the current option is picked
 * from a list of candidates.
 */
#include "agents/catalogue.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <string>
#include <vector>

using namespace quorvel::agents;
namespace json = boost::json;

namespace {

// Reduces option lists to their keys, so whole lists compare in one EXPECT_EQ.
std::vector<std::string> keys(const std::vector<ModeOption>& options) {
    std::vector<std::string> out;
    for (const auto& o : options) out.push_back(o.key);
    return out;
}

using Keys = std::vector<std::string>;

}  // namespace

TEST(AgentCatalogue, BuiltInListsAndDefaultsPerAgent) {
    EXPECT_EQ(keys(permissionModes(Agent::claude, nullptr)),
              (Keys{"default", "acceptEdits", "plan", "bypassPermissions"}));
    EXPECT_EQ(keys(permissionModes(Agent::codex, nullptr)), (Keys{"default", "read-only", "safe-yolo", "yolo"}));
    EXPECT_EQ(keys(models(Agent::gemini, nullptr)),
              (Keys{"gemini-2.5-pro", "gemini-2.5-flash", "gemini-2.5-flash-lite"}));
    // Only the count of the codex model list is pinned here, not its keys.
    EXPECT_EQ(models(Agent::codex, nullptr).size(), 7u);
    EXPECT_EQ(defaultModelKey(Agent::codex), "gpt-5-codex-high");
    EXPECT_EQ(defaultModelKey(Agent::gemini), "gemini-2.5-pro");
    EXPECT_EQ(defaultModelKey(Agent::claude), "default");

    // Translated names carry their key; fixed names and descriptions do not.
    auto acceptEdits = permissionModes(Agent::claude, nullptr)[1];
    EXPECT_EQ(acceptEdits.nameKey, "agentInput.permissionMode.acceptEdits");
    auto opus = models(Agent::claude, nullptr)[3];
    // The JSON form always has a nameKey, written as null for a fixed name such as this model's.
    EXPECT_EQ(toJson(opus), json::parse(R"({"key":"opus","name":"Opus","nameKey":null,"description":"Most capable"})"));

    // "gpt" and "openai" are aliases of codex. Every other name, the empty string included, falls
    // back to claude.
    for (auto [name, agent] : std::vector<std::pair<const char*, Agent>>{{"codex", Agent::codex},
                                                                         {"gpt", Agent::codex},
                                                                         {"openai", Agent::codex},
                                                                         {"gemini", Agent::gemini},
                                                                         {"claude", Agent::claude},
                                                                         {"", Agent::claude},
                                                                         {"something-new", Agent::claude}})
        EXPECT_EQ(agentFromName(name), agent) << name;
}

TEST(AgentCatalogue, SessionMetadataListsReplaceTheBuiltInOnes) {
    // The models list holds an entry with an empty code and a non-object "junk" entry beside two
    // good ones.
    auto metadata = json::parse(R"({
        "models": [{"code": "m1", "value": "Model One", "description": "fast"}, {"code": "", "value": "blank"},
                   {"code": "m2", "value": "Model Two"}, "junk"],
        "operatingModes": [{"code": "build", "value": "build"}, {"code": "p", "value": " Plan/Plan "},
                           {"code": "x", "value": "Build, Build"}]
    })");
    auto m = models(Agent::claude, &metadata);
    EXPECT_EQ(keys(m), (Keys{"m1", "m2"}));  // entries without a code are not offered
    EXPECT_EQ(m[0].description, "fast");
    // A model entry without a description reads as none.
    EXPECT_EQ(m[1].description, std::nullopt);

    // Claude and Codex keep their own modes; other agents take the reported ones, renamed.
    EXPECT_EQ(keys(permissionModes(Agent::claude, &metadata)),
              (Keys{"default", "acceptEdits", "plan", "bypassPermissions"}));
    EXPECT_EQ(keys(permissionModes(Agent::codex, &metadata)), (Keys{"default", "read-only", "safe-yolo", "yolo"}));
    auto reported = permissionModes(Agent::gemini, &metadata);
    ASSERT_EQ(keys(reported), (Keys{"build", "p", "x"}));
    // Reported values are renamed. "build" becomes "Build", " Plan/Plan " becomes "Plan", and
    // "Build, Build" becomes "Build"; the test pins these outcomes.
    EXPECT_EQ(reported[0].name, "Build");
    EXPECT_EQ(reported[1].name, "Plan");
    EXPECT_EQ(reported[2].name, "Build");

    // Empty or malformed lists fall back to the built-in ones.
    auto empty = json::parse(R"({"models": [], "operatingModes": "nope"})");
    EXPECT_EQ(keys(models(Agent::gemini, &empty)), keys(models(Agent::gemini, nullptr)));
    EXPECT_EQ(keys(permissionModes(Agent::gemini, &empty)), keys(permissionModes(Agent::gemini, nullptr)));
}

TEST(AgentCatalogue, CurrentOptionIsTheFirstCandidateOnOffer) {
    auto modes = permissionModes(Agent::claude, nullptr);
    struct Case {
        std::initializer_list<std::string_view> candidates;
        const char* expected;
    };
    // Candidates are tried in order and the first key present in the list wins. An empty string or
    // an unknown key such as "yolo" is passed over, and when nothing matches the result is
    // nullptr.
    for (const auto& c :
         {Case{{"plan", "default"}, "plan"}, Case{{"", "acceptEdits"}, "acceptEdits"},
          Case{{"yolo", "bypassPermissions", "default"}, "bypassPermissions"}, Case{{"yolo", ""}, nullptr}}) {
        const auto* found = resolveCurrentOption(modes, c.candidates);
        if (!c.expected)
            EXPECT_EQ(found, nullptr);
        else
            EXPECT_EQ(found ? found->key : "(none)", c.expected);
    }
}
