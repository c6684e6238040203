// The new-session rules: opening, detection fallback, profile choice, the start's settings and texts.
#include "newsession/new_session.hpp"
#include "settings/settings.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::newsession;
namespace json = boost::json;

namespace {

// Supplies each agent's permission modes, models and the model expected after a switch. Codex gets
// "default", "read-only" and "yolo" and two models, with "gpt-5-codex-high" last. Every other
// agent, Gemini included, falls through to the Claude lists. Because "plan" exists only in the
// Claude lists, moving a session to Codex must drop that mode, which the detection test checks.
AgentOptions optionsOf(const std::string& agent) {
    // Exact string match: only "codex" gets its own lists, so "Codex" or "gemini" take the
    // Claude-style lists below.
    if (agent == "codex")
        return {{{"default", "CLI Settings", "", {}}, {"read-only", "Read Only", "", {}}, {"yolo", "YOLO", "", {}}},
                {{"gpt-5-codex-high", "high", "", {}}, {"gpt-5-low", "low", "", {}}},
                "gpt-5-codex-high"};
    return {{{"default", "Default", "", {}}, {"acceptEdits", "Accept Edits", "", {}}, {"plan", "Plan Mode", "", {}}},
            {{"default", "Default", "", {}}, {"opus", "Opus", "", {}}},
            "default"};
}

// Each call builds a fresh World from the default settings with `settingsDelta` applied, so tests
// never share state. json::parse throws on malformed text and as_object throws on a non-object.
// Machine m1 comes first and has a display name, while m2 has an empty one. Both /home/u sessions
// belong to m1, so with nothing remembered the first case of the open test expects m1 and its
// folder /home/u/new. nowMs is fixed so any time-derived output repeats from run to run.
World world(std::string_view settingsDelta = "{}") {
    World w;
    w.settings = settings::applySettings(settings::settingsDefaults(), json::parse(settingsDelta).as_object());
    w.machines = {{"m1", "One", "one.local", "/home/u", true}, {"m2", "", "two.local", "/home/v", false}};
    w.sessions = {{"m1", "/home/u/old", 10, 10}, {"m1", "/home/u/new", 20, 15}, {"m2", "/srv/x", 5, 30}};
    w.options = optionsOf;
    w.nowMs = 1000;
    return w;
}

// Gemini is reported absent in every detection built here, so only the Claude and Codex flags vary
// between calls.
Detection detected(bool claude, bool codex) { return {7, {{"claude", claude}, {"codex", codex}, {"gemini", false}}}; }

// Intents arrive as JSON objects, the same shape applyIntent receives at run time. Text that is
// not an object throws inside the test.
json::object intent(std::string_view text) { return json::parse(text).as_object(); }

}  // namespace

// Each row gives the settings delta, route parameters and draft, followed by the expected machine,
// path, agent, permission mode, model, input text and profile of the opened state.
TEST(NewSessionOpen, ChoicesFromSettingsDraftAndRoute) {
    struct Case {
        const char* settings;
        OpenParams params;
        std::optional<json::object> draft;
        const char* machine;
        const char* path;
        const char* agent;
        const char* mode;
        const char* model;
        const char* text;
        const char* profile;
    } cases[] = {
        // Nothing remembered: first machine, its newest session's folder, defaults.
        {"{}", {}, std::nullopt, "m1", "/home/u/new", "claude", "default", "default", "", "anthropic"},
        // Remembered choices win where they are still valid; gemini needs experiments.
        {R"({"recentMachinePaths":[{"machineId":"gone","path":"/a"},{"machineId":"m2","path":"/b"}],
             "lastUsedAgent":"codex","lastUsedPermissionMode":"yolo","lastUsedModelMode":"gpt-5-low","lastUsedProfile":"openai"})",
         {}, json::object{{"input", "draft text"}}, "m2", "/srv/x", "codex", "yolo", "gpt-5-low", "draft text", "openai"},
        {R"({"lastUsedAgent":"gemini","lastUsedPermissionMode":"plan","lastUsedModelMode":"nope","lastUsedProfile":"missing"})",
         {}, std::nullopt, "m1", "/home/u/new", "claude", "plan", "default", "", "anthropic"},
        // Route parameters: prompt over draft, a known machine and a path.
        {"{}", {"hello", "m2", "/srv/other"}, json::object{{"input", "draft"}}, "m2", "/srv/other", "claude", "default",
         "default", "hello", "anthropic"},
        {"{}", {std::nullopt, "unknown", "  "}, std::nullopt, "m1", "/home/u/new", "claude", "default", "default", "",
         "anthropic"},
    };
    // Row 3 traces the fallbacks: "gemini" without experiments becomes claude, "plan" stays
    // because Claude offers it, "nope" is not a Claude model so the model is "default", and
    // "missing" gives "anthropic". In row 2 the "gone" machine is skipped for m2, yet the expected
    // path is m2's session folder /srv/x rather than the remembered "/b".
    for (const auto& c : cases) {
        auto s = openState(world(c.settings), c.params, c.draft);
        // Two rows share the "{}" settings text, so a failure in either of them shows the same
        // trace label.
        SCOPED_TRACE(c.settings);
        EXPECT_EQ(s.machineId.value_or(""), c.machine);
        EXPECT_EQ(s.path, c.path);
        EXPECT_EQ(s.agent, c.agent);
        EXPECT_EQ(s.permissionMode, c.mode);
        EXPECT_EQ(s.model.value_or(""), c.model);
        EXPECT_EQ(s.text, c.text);
        EXPECT_EQ(s.profileId, c.profile);
    }

    // With no machines at all, no machine is chosen, and canSend must refuse the state.
    auto empty = world();
    empty.machines.clear();
    auto s = openState(empty, {}, std::nullopt);
    EXPECT_FALSE(s.machineId);
    EXPECT_FALSE(canSend(s));
}

TEST(NewSessionAgent, DetectionFallbackCycleAndRevalidation) {
    auto w = world();
    auto s = openState(w, {}, std::nullopt);
    // Plan is chosen before detection so the switch to Codex can show an unknown mode being reset
    // to "default".
    applyIntent(s, w, intent(R"({"type":"setPermissionMode","key":"plan"})"));

    // Claude missing, Codex present: the selection moves to Codex, and plan (unknown there) becomes default.
    auto fx = applyDetection(s, w, detected(false, true));
    // Claude was selected but reported missing while Codex is present, so the selection moves to
    // Codex.
    EXPECT_EQ(s.agent, "codex");
    EXPECT_EQ(s.permissionMode, "default");
    // The model becomes Codex's last option value, gpt-5-codex-high, as set up in optionsOf.
    EXPECT_EQ(s.model, "gpt-5-codex-high");
    // The move is also returned as a settings delta, so the choice is remembered for the next
    // open.
    EXPECT_EQ(fx.settingsDelta.at("lastUsedAgent"), "codex");

    // Nothing present: Claude.
    applyDetection(s, w, detected(false, false));
    // When neither CLI is reported, the fallback is Claude, not the last selection (Codex).
    EXPECT_EQ(s.agent, "claude");

    // Cycling skips Gemini without experiments.
    for (const char* expected : {"codex", "claude"}) {
        // From claude, the cycle goes codex then claude, skipping gemini because the world has no
        // experiments.
        applyIntent(s, w, intent(R"({"type":"cycleAgent"})"));
        EXPECT_EQ(s.agent, expected);
    }
    auto withExperiments = world(R"({"experiments":true})");
    // Starting from claude again, the first cycle gives codex and the second gives gemini, now
    // allowed by the experiments setting. The state was opened from `w` but is cycled with the
    // other world.
    applyIntent(s, withExperiments, intent(R"({"type":"cycleAgent"})"));
    applyIntent(s, withExperiments, intent(R"({"type":"cycleAgent"})"));
    EXPECT_EQ(s.agent, "gemini");
}

TEST(NewSessionProfiles, ChoiceSwitchesAgentAvailabilityAndSubtitle) {
    // p1 is compatible with Claude only and references three machine variables. Two have defaults
    // (m and a URL with port and path) and MY_TOKEN has none.
    auto w = world(R"({"profiles":[{"id":"p1","name":"Mine","compatibility":{"claude":true,"codex":false,"gemini":false},
                       "defaultSessionType":"worktree","defaultPermissionMode":"acceptEdits",
                       "environmentVariables":[{"name":"ANTHROPIC_MODEL","value":"${MY_MODEL:-m}"},
                                               {"name":"ANTHROPIC_BASE_URL","value":"${MY_URL:-https://x.example:8443/api}"},
                                               {"name":"ANTHROPIC_AUTH_TOKEN","value":"${MY_TOKEN}"}]}]})");
    auto s = openState(w, {}, std::nullopt);

    // "openai" while Claude is chosen switches to Codex...
    applyIntent(s, w, intent(R"({"type":"selectProfile","profileId":"openai"})"));
    EXPECT_EQ(s.profileId, "openai");
    EXPECT_EQ(s.agent, "codex");
    // ...but not when Codex is reported missing; then it is unavailable and cannot be chosen.
    auto t = openState(w, {}, std::nullopt);
    // Codex is reported missing here, so the same selection is refused and the profile stays
    // "anthropic".
    applyDetection(t, w, detected(true, false));
    applyIntent(t, w, intent(R"({"type":"selectProfile","profileId":"openai"})"));
    EXPECT_EQ(t.profileId, "anthropic");
    // The reason depends on the current agent: under Claude the profile names the agent it needs,
    // and under Codex it names the CLI that was not detected.
    EXPECT_EQ(profileAvailability(*findProfile(w, "openai"), "claude", t.detection).reason, "requires-agent:Codex");
    EXPECT_EQ(profileAvailability(*findProfile(w, "openai"), "codex", t.detection).reason, "cli-not-detected:codex");

    // A user profile applies its session type and mode.
    applyIntent(s, w, intent(R"({"type":"selectProfile","profileId":"p1"})"));
    // p1 is Claude-only, so choosing it while on Codex moves the agent back to Claude.
    EXPECT_EQ(s.agent, "claude");
    EXPECT_EQ(s.sessionType, "worktree");
    EXPECT_EQ(s.permissionMode, "acceptEdits");

    auto p1 = *findProfile(w, "p1");
    // With no machine values the template defaults are shown. The URL default appears as its host
    // only, x.example, without scheme, port or path, and MY_TOKEN does not appear.
    EXPECT_EQ(profileSubtitle(p1, {}, {}), "Claude CLI, MY_MODEL: m, MY_URL: x.example");
    // Machine values replace the defaults, and a value that is not a URL ("plain") is shown as it
    // is. The availability warning comes right after the agent label.
    EXPECT_EQ(profileSubtitle(p1, {false, "cli-not-detected:claude"}, {{"MY_MODEL", "big"}, {"MY_URL", "plain"}}),
              "Claude CLI, ⚠️ Claude CLI not detected (this profile needs it), MY_MODEL: big, MY_URL: plain");
    // Built-in profiles are labelled "Built-in" before their agent.
    EXPECT_EQ(profileSubtitle(*findProfile(w, "anthropic"), {}, {}), "Built-in, Claude CLI");

    // The machine is asked for the profiles' non-secret references only.
    auto names = variablesToQuery(w);
    // variablesToQuery covers every profile in the world. p1's model reference is asked for, but
    // its token and the zai built-in's Z_AI_AUTH_TOKEN are not.
    EXPECT_NE(std::find(names.begin(), names.end(), "MY_MODEL"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "MY_TOKEN"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "Z_AI_AUTH_TOKEN"), names.end());
}

TEST(NewSessionStart, SettingsDeltaFoldersAndFailureTexts) {
    auto w = world(R"({"recentMachinePaths":[{"machineId":"m1","path":"/home/u/a"},{"machineId":"m2","path":"/srv/x"}]})");
    auto s = openState(w, {}, std::nullopt);
    // "~/fresh" is resolved against m1's home, /home/u, so the stored path is absolute.
    applyIntent(s, w, intent(R"({"type":"selectPath","path":"~/fresh"})"));
    EXPECT_EQ(s.path, "/home/u/fresh");
    auto delta = startSettingsDelta(s, w);
    // The started folder replaces m1's remembered entry in place at the front, and m2's entry
    // follows unchanged.
    EXPECT_EQ(delta.at("recentMachinePaths"),
              json::parse(R"([{"machineId":"m1","path":"/home/u/fresh"},{"machineId":"m2","path":"/srv/x"}])"));
    EXPECT_EQ(delta.at("lastUsedModelMode"), "default");
    EXPECT_TRUE(settings::isValidSettingsDelta(delta));

    // m1's remembered folder comes first, then its session folders, with /home/u/new ahead of
    // /home/u/old.
    EXPECT_EQ(recentFolders(w, "m1"), (std::vector<std::string>{"/home/u/a", "/home/u/new", "/home/u/old"}));
    EXPECT_EQ(recentMachines(w), (std::vector<std::string>{"m2", "m1"}));
    // A trailing slash on the home is ignored, so the home itself becomes "~".
    EXPECT_EQ(relativeToHome("/home/u", "/home/u/"), "~");
    EXPECT_EQ(relativeToHome("/home/u/x", "/home/u"), "~/x");
    // "/home/uv" only shares a string prefix with "/home/u" and is not inside it, so it stays
    // absolute.
    EXPECT_EQ(relativeToHome("/home/uv", "/home/u"), "/home/uv");
    // A Windows home keeps its backslashes. The trailing separator is not doubled, and "src" is
    // joined with a backslash.
    EXPECT_EQ(resolveAgainstHome("~/src", "C:\\Users\\me\\"), "C:\\Users\\me\\src");

    EXPECT_EQ(startFailureText("RPC timeout after 30000 ms"),
              "Session startup timed out. The machine may be slow or the daemon may not be responding.");
    EXPECT_EQ(startFailureText("Socket not connected"), "Not connected to server. Check your internet connection.");
    EXPECT_EQ(startFailureText("Session spawning failed - no session ID returned."),
              "Failed to start session. Make sure the daemon is running on the target machine.");

    // Favourite folders are stored relative to the home and toggle.
    auto fx = applyIntent(s, w, intent(R"({"type":"toggleFavoriteDirectory","path":"/home/u/fresh"})"));
    EXPECT_EQ(fx.settingsDelta.at("favoriteDirectories"), json::parse(R"(["~/src","~/Desktop","~/Documents","~/fresh"])"));
    // `w` never received the first delta, so this toggle starts from the defaults again. Removing
    // ~/src leaves only Desktop and Documents, without ~/fresh.
    fx = applyIntent(s, w, intent(R"({"type":"toggleFavoriteDirectory","path":"~/src"})"));
    EXPECT_EQ(fx.settingsDelta.at("favoriteDirectories"), json::parse(R"(["~/Desktop","~/Documents"])"));
}
