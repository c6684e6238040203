/*
 * Tests how JSON records for synced settings, local device settings, the account profile and the
 * new-session draft are parsed and merged. Each parser turns arbitrary JSON into a full record and
 * falls back to defaults instead of failing, except the draft reader, which returns nothing for
 * non-objects. Expected values are built as defaults plus a few overrides and compared as whole
 * objects. A changed default or a new declared field therefore shows up across whole tables. The
 * apply functions lay a delta over an existing record and fill in what is missing.
 */
#include "settings/local_settings.hpp"
#include "settings/new_session_draft.hpp"
#include "settings/profile.hpp"
#include "settings/settings.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace json = boost::json;
using namespace quorvel::settings;

namespace {

// Builds an expected record: the settings defaults, with each top-level key of `overrides`
// replaced or added. `overrides` must be a JSON object or as_object throws.
json::object withDefaults(std::string_view overrides) {
    json::object out = settingsDefaults();
    json::value parsed = json::parse(overrides);
    for (auto& [k, v] : parsed.as_object()) out[k] = v;
    return out;
}

}  // namespace

// settingsParse table. Non-object input yields the defaults, and a valid object keeps its declared
// fields and passes unknown ones through. One invalid declared field, even deep in a profile,
// resets every declared field while unknown keys survive. "zh" is rewritten to "zh-Hans".
TEST(SettingsParse, Table) {
    struct Case {
        const char* name;
        const char* input;
        // Only the keys that differ from settingsDefaults() are written here; withDefaults()
        // completes them.
        const char* expectedOverDefaults;
    };
    const Case cases[] = {
        {"null gives defaults", "null", "{}"},
        {"array gives defaults", "[1]", "{}"},
        {"string gives defaults", "\"x\"", "{}"},
        {"empty object", "{}", "{}"},
        {"valid fields kept", R"({"experiments":true,"avatarStyle":"pixel","favoriteMachines":["m1"]})",
         R"({"experiments":true,"avatarStyle":"pixel","favoriteMachines":["m1"]})"},
        {"one invalid field resets declared fields, keeps undeclared",
         R"({"experiments":"yes","viewInline":true,"otherClient":{"a":1}})", R"({"otherClient":{"a":1}})"},
        {"undeclared fields survive a valid parse", R"({"futureField":[1,2],"expandTodos":false})",
         R"({"futureField":[1,2],"expandTodos":false})"},
        {"zh becomes zh-Hans", R"({"preferredLanguage":"zh"})", R"({"preferredLanguage":"zh-Hans"})"},
        {"other languages unchanged", R"({"preferredLanguage":"zh-Hant"})", R"({"preferredLanguage":"zh-Hant"})"},
        {"nullable fields take null", R"({"inferenceOpenAIKey":null,"reviewPromptLikedApp":null})", "{}"},
        {"wrong type in a list resets", R"({"favoriteDirectories":["~/a",3]})", "{}"},
        {"recent paths need both fields", R"({"recentMachinePaths":[{"machineId":"m"}]})", "{}"},
        {"recent paths valid", R"({"recentMachinePaths":[{"machineId":"m","path":"/p"}]})",
         R"({"recentMachinePaths":[{"machineId":"m","path":"/p"}]})"},
        {"dismissed warnings valid",
         R"({"dismissedCLIWarnings":{"perMachine":{"m":{"codex":true}},"global":{"claude":false}}})",
         R"({"dismissedCLIWarnings":{"perMachine":{"m":{"codex":true}},"global":{"claude":false}}})"},
        {"dismissed warnings with a non-boolean flag reset",
         R"({"dismissedCLIWarnings":{"perMachine":{"m":{"codex":"y"}},"global":{}}})", "{}"},
        {"profile with a bad variable name resets everything declared",
         R"({"experiments":true,"profiles":[{"id":"p","name":"P","environmentVariables":[{"name":"bad-name","value":"x"}]}]})",
         "{}"},
        {"profile with an invalid base URL resets",
         R"({"profiles":[{"id":"p","name":"P","anthropicConfig":{"baseUrl":"not a url"}}]})", "{}"},
        {"profile with template URL and env entries is kept",
         R"({"profiles":[{"id":"p","name":"P","anthropicConfig":{"baseUrl":"${BASE:-https://x.test}"},"environmentVariables":[{"name":"API_KEY","value":"k"}]}]})",
         R"({"profiles":[{"id":"p","name":"P","anthropicConfig":{"baseUrl":"${BASE:-https://x.test}"},"environmentVariables":[{"name":"API_KEY","value":"k"}]}]})"},
        {"profile name over 100 characters resets", nullptr, "{}"},
    };
    for (const auto& c : cases) {
        json::value input;
        if (c.input) {
            input = json::parse(c.input);
        } else {
            // This row has no JSON text. A 101-character name is built here, one past the
            // 100-character limit named in the row.
            input = json::object{{"profiles", json::array{json::object{{"id", "p"}, {"name", std::string(101, 'n')}}}}};
        }
        // The whole object is compared, so a reset must restore every declared default and keep
        // each undeclared key.
        EXPECT_EQ(settingsParse(input), withDefaults(c.expectedOverDefaults)) << c.name;
    }
}

// Pins the default record at 29 keys, so a new declared field needs this count changed. The values
// checked include the null OpenAI key, which the nullable-fields row depends on.
TEST(SettingsParse, DefaultsAreCompleteAndMatchTheRecord) {
    const auto& d = settingsDefaults();
    EXPECT_EQ(d.size(), 29u);
    EXPECT_EQ(d.at("schemaVersion"), 2);
    EXPECT_EQ(d.at("expandTodos"), true);
    EXPECT_EQ(d.at("agentInputEnterToSend"), true);
    EXPECT_EQ(d.at("avatarStyle"), "brutalist");
    EXPECT_EQ(d.at("favoriteDirectories"), json::parse(R"(["~/src","~/Desktop","~/Documents"])"));
    EXPECT_EQ(d.at("dismissedCLIWarnings"), json::parse(R"({"perMachine":{},"global":{}})"));
    EXPECT_TRUE(d.at("inferenceOpenAIKey").is_null());
}

// applySettings puts the delta over the base and keeps unknown keys such as "custom".
TEST(ApplySettings, LaysDeltaOverAndFillsMissingFields) {
    auto base = settingsParse(json::parse(R"({"viewInline":true,"custom":1})"));
    auto changed = applySettings(base, json::parse(R"({"experiments":true})").as_object());
    auto expected = base;
    expected["experiments"] = true;
    EXPECT_EQ(changed, expected);

    // Example: favoriteDirectories is erased from a copy of the defaults. After an unrelated delta
    // is applied, it returns with the default list.
    json::object missing = settingsDefaults();
    missing.erase("favoriteDirectories");
    auto filled = applySettings(missing, json::parse(R"({"viewInline":true})").as_object());
    EXPECT_EQ(filled.at("favoriteDirectories"), settingsDefaults().at("favoriteDirectories"));
    EXPECT_EQ(filled.at("viewInline"), true);
}

// A delta is valid when it is an object whose declared keys have the right types; unknown keys do
// not make it invalid. parsePartialSettings drops unknown keys, drops the mistyped one in
// {"experiments":"no"}, and gives an empty object for non-object input.
TEST(ApplySettings, DeltaValidationAndPartialParse) {
    EXPECT_TRUE(isValidSettingsDelta(json::parse(R"({"experiments":true,"unknown":"x"})")));
    EXPECT_FALSE(isValidSettingsDelta(json::parse(R"({"experiments":1})")));
    EXPECT_FALSE(isValidSettingsDelta(json::parse("[]")));
    EXPECT_EQ(parsePartialSettings(json::parse(R"({"experiments":true,"unknown":"x"})")),
              json::parse(R"({"experiments":true})"));
    EXPECT_EQ(parsePartialSettings(json::parse(R"({"experiments":"no"})")), json::object{});
    EXPECT_EQ(parsePartialSettings(json::parse("7")), json::object{});
}

// Local settings parse like settings, with one difference: a bad declared field resets to the
// defaults and also drops undeclared keys, as the "lost" row shows. A valid parse keeps them.
TEST(LocalSettings, ParseAndApply) {
    struct Case {
        const char* input;
        const char* expectedOverDefaults;
    };
    const Case cases[] = {
        {"null", "{}"},
        {R"({"themePreference":"dark","extra":"kept"})", R"({"themePreference":"dark","extra":"kept"})"},
        {R"({"themePreference":"blue","extra":"lost"})", "{}"},
        {R"({"acknowledgedCliVersions":{"m":"1.2.3"}})", R"({"acknowledgedCliVersions":{"m":"1.2.3"}})"},
        {R"({"acknowledgedCliVersions":{"m":3}})", "{}"},
        {R"({"debugMode":"true"})", "{}"},
    };
    // Expected value per row: local defaults with the row's overrides laid over them.
    for (const auto& c : cases) {
        json::object expected = localSettingsDefaults();
        json::value overrides = json::parse(c.expectedOverDefaults);
        for (auto& [k, v] : overrides.as_object()) expected[k] = v;
        EXPECT_EQ(localSettingsParse(json::parse(c.input)), expected) << c.input;
    }
    EXPECT_EQ(localSettingsDefaults().at("themePreference"), "adaptive");

    auto current = localSettingsParse(json::parse(R"({"devModeEnabled":true,"x":1})"));
    // applyLocalSettings keeps existing and unknown keys. Unlike parsing, it throws
    // invalid_argument on a bad value instead of resetting.
    auto next = applyLocalSettings(current, json::parse(R"({"themePreference":"light"})").as_object());
    EXPECT_EQ(next.at("devModeEnabled"), true);
    EXPECT_EQ(next.at("x"), 1);
    EXPECT_EQ(next.at("themePreference"), "light");
    EXPECT_THROW(applyLocalSettings(current, json::parse(R"({"themePreference":"blue"})").as_object()),
                 std::invalid_argument);
}

// profileParse is all-or-nothing: a wrong type anywhere, including inside github, gives the
// defaults. A valid profile drops unknown keys, unlike settings, and fills connectedServices with
// an empty list.
TEST(Profile, ParseFallsBackToDefaultsWhenInvalid) {
    EXPECT_EQ(profileParse(json::parse("null")), profileDefaults());
    EXPECT_EQ(profileParse(json::parse(R"({"id":5})")), profileDefaults());
    EXPECT_EQ(profileParse(json::parse(R"({"id":"u","github":{"id":1}})")), profileDefaults());

    auto parsed = profileParse(json::parse(R"({"id":"u","timestamp":9,"firstName":"Ada","stray":1})"));
    EXPECT_EQ(parsed.at("id"), "u");
    EXPECT_EQ(parsed.at("firstName"), "Ada");
    EXPECT_EQ(parsed.at("connectedServices"), json::array{});
    EXPECT_FALSE(parsed.contains("stray"));
}

// The display name joins first and last name and skips empty or null parts. It is nullopt when
// both are empty and no GitHub link exists. With no own name and an empty GitHub name, the login
// is used. The profile's own avatar url wins over GitHub's, and the bio comes from GitHub.
TEST(Profile, DisplayNameAvatarAndBio) {
    struct Case {
        std::string profile;
        std::optional<std::string> name, avatar, bio;
    };
    const char* github = R"("github":{"id":1,"login":"octo","name":"","avatar_url":"https://gh/a.png","bio":"hi"})";
    const Case cases[] = {
        {R"({"lastName":"Lovelace"})", "Lovelace", std::nullopt, std::nullopt},
        {R"({"firstName":"Ada","lastName":"Lovelace"})", "Ada Lovelace", std::nullopt, std::nullopt},
        {R"({"firstName":"","lastName":null})", std::nullopt, std::nullopt, std::nullopt},
        {std::string("{") + github + "}", "octo", "https://gh/a.png", "hi"},
        {std::string(R"({"avatar":{"width":1,"height":1,"thumbhash":"t","path":"p","url":"https://own"},)") + github + "}",
         "octo", "https://own", "hi"},
    };
    for (const auto& c : cases) {
        auto profile = profileParse(json::parse(c.profile));
        EXPECT_EQ(getDisplayName(profile), c.name) << c.profile;
        EXPECT_EQ(getAvatarUrl(profile), c.avatar) << c.profile;
        EXPECT_EQ(getBio(profile), c.bio) << c.profile;
    }
}

// For an object, each field falls back on its own when missing or mistyped. input becomes "", the
// ids become null, agentType becomes claude, permissionMode becomes default, and sessionType
// becomes simple. updatedAt becomes the second argument, 77 here. A known agent such as gemini is
// kept while an unknown session type still falls back.
TEST(NewSessionDraft, ReadsFieldByFieldWithFallbacks) {
    EXPECT_FALSE(newSessionDraftRead(json::parse("[]"), 5).has_value());
    EXPECT_FALSE(newSessionDraftRead(json::parse("\"x\""), 5).has_value());

    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {"{}",
         R"({"input":"","selectedMachineId":null,"selectedPath":null,"agentType":"claude","permissionMode":"default","sessionType":"simple","updatedAt":77})"},
        {R"({"input":"hi","selectedMachineId":"m","selectedPath":"/p","agentType":"codex","permissionMode":"plan","sessionType":"worktree","updatedAt":12})",
         R"({"input":"hi","selectedMachineId":"m","selectedPath":"/p","agentType":"codex","permissionMode":"plan","sessionType":"worktree","updatedAt":12})"},
        {R"({"input":3,"selectedMachineId":4,"agentType":"other","sessionType":"simple","permissionMode":false,"updatedAt":"x"})",
         R"({"input":"","selectedMachineId":null,"selectedPath":null,"agentType":"claude","permissionMode":"default","sessionType":"simple","updatedAt":77})"},
        {R"({"agentType":"gemini","sessionType":"other"})",
         R"({"input":"","selectedMachineId":null,"selectedPath":null,"agentType":"gemini","permissionMode":"default","sessionType":"simple","updatedAt":77})"},
    };
    // The optional is dereferenced without a check because every row is an object.
    for (const auto& c : cases) EXPECT_EQ(json::value(*newSessionDraftRead(json::parse(c.input), 77)), json::parse(c.expected)) << c.input;
}
