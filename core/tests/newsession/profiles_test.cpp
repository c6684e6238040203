// Backend profiles: the environment of a spawn, templates, the secret test and the save rules.
#include "profiles/profiles.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::profiles;
namespace json = boost::json;

namespace {
// A Profile is built straight from the parsed JSON object, so a test states a profile exactly as
// it would be stored.
Profile parsed(std::string_view text) { return json::parse(text).as_object(); }
}  // namespace

TEST(ProfileEnvironment, ConfigFieldsOverrideListAndTmuxCountsWhenPresent) {
    // Trace: list entries apply in order, so the second "A" wins with "2". The anthropicConfig
    // model then overrides the list's ANTHROPIC_MODEL. Its empty baseUrl adds nothing,
    // openaiConfig's apiKey becomes OPENAI_API_KEY, and both tmux fields appear even when empty or
    // false.
    auto env = profileEnvironment(parsed(R"({
        "environmentVariables": [{"name":"ANTHROPIC_MODEL","value":"from-list"},{"name":"A","value":"1"},{"name":"A","value":"2"}],
        "anthropicConfig": {"model":"from-config","baseUrl":""},
        "openaiConfig": {"apiKey":"k"},
        "tmuxConfig": {"sessionName":"","updateEnvironment":false}})"));
    EXPECT_EQ(env, (std::map<std::string, std::string>{{"A", "2"},
                                                       {"ANTHROPIC_MODEL", "from-config"},
                                                       {"OPENAI_API_KEY", "k"},
                                                       {"TMUX_SESSION_NAME", ""},
                                                       {"TMUX_UPDATE_ENVIRONMENT", "false"}}));
    // Templates travel unresolved.
    EXPECT_EQ(profileEnvironment(*builtInProfile("zai", 1)).at("ANTHROPIC_AUTH_TOKEN"), "${Z_AI_AUTH_TOKEN}");
}

TEST(EnvTemplates, ResolveAndExtract) {
    // EMPTY is known to the machine but has no value, so it counts as unset and its fallback
    // applies.
    const MachineValues machine{{"SET", "machine"}, {"EMPTY", std::nullopt}};
    struct Case {
        const char* value;
        std::optional<std::string> expected;
    } cases[] = {
        {"${SET:-fallback}", "machine"},   {"${EMPTY:-fallback}", "fallback"}, {"${UNKNOWN:=other}", "other"},
        {"${UNKNOWN}", std::nullopt},      {"plain", "plain"},                 {"x${SET}", "x${SET}"},
        {"${lower:-x}", "${lower:-x}"},    {"${SET:-}", "machine"},
    };
    // A template is resolved only when it is the whole value and the name is upper case. "x${SET}"
    // and "${lower:-x}" come back untouched. "${SET:-}" still yields the machine value, and
    // "${UNKNOWN}" with no default gives nothing.
    for (const auto& c : cases) EXPECT_EQ(resolveEnvVarSubstitution(c.value, machine), c.expected) << c.value;

    auto list = json::parse(R"([{"name":"A","value":"${B:-1}"},{"name":"C","value":"${B}"},{"name":"D","value":"${E:=2}"},{"name":"F","value":"G"}])");
    // B is referenced twice but listed once, in first-seen order. F's plain value "G" adds no
    // reference.
    EXPECT_EQ(extractEnvVarReferences(list.as_array()), (std::vector<std::string>{"B", "E"}));
}

TEST(SecretVariables, DocumentedOrMarkedNeverQueried) {
    auto doc = builtInDocumentation("deepseek");
    // The deepseek documentation marks this variable as secret, so it counts as a secret even
    // though its name does not say so.
    EXPECT_TRUE(isSecretVariable("ANTHROPIC_AUTH_TOKEN", "${DEEPSEEK_AUTH_TOKEN}", &*doc));
    // "${SERVICE_api_key}" is not a template because its name has lower case, so only the plain
    // name MY_VALUE is judged, and it is not secret.
    EXPECT_FALSE(isSecretVariable("MY_VALUE", "${SERVICE_api_key}", nullptr));  // no template: lower case
    EXPECT_TRUE(isSecretVariable("MY_VALUE", "${SERVICE_APIKEY}", nullptr));
    // A name containing "secret" counts even in lower case and without any template.
    EXPECT_TRUE(isSecretVariable("my_secret", "x", nullptr));
    EXPECT_FALSE(isSecretVariable("MODEL", "${DEEPSEEK_MODEL:-x}", &*doc));

    // The deepseek profile asks the machine for everything but its token.
    auto names = queryableReferences(*builtInProfile("deepseek", 1));
    // The token is left out as a secret, and DEEPSEEK_MODEL appears exactly once.
    EXPECT_EQ(std::count(names.begin(), names.end(), "DEEPSEEK_AUTH_TOKEN"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "DEEPSEEK_MODEL"), 1);
}

TEST(VariableNames, DuplicateAndValidity) {
    // A free base name gets the suffix _COPY1.
    EXPECT_EQ(duplicateVariableName("TOKEN", {"TOKEN"}), "TOKEN_COPY1");
    // A name that already ends in a copy number is bumped from that number rather than gaining a
    // second suffix.
    EXPECT_EQ(duplicateVariableName("TOKEN_COPY1", {"TOKEN", "TOKEN_COPY1"}), "TOKEN_COPY2");
    // "A_COPY" is treated as base "A". _COPY1 and _COPY3 are taken, so the first free number, 2,
    // is used.
    EXPECT_EQ(duplicateVariableName("A_COPY", {"A", "A_COPY1", "A_COPY3"}), "A_COPY2");
    for (const char* ok : {"A", "_A1", "MY_VAR"}) EXPECT_TRUE(isValidVariableName(ok)) << ok;
    // Valid names use upper-case letters, digits and underscores and do not start with a digit.
    // Empty, lower-case and hyphenated names fail.
    for (const char* bad : {"", "a", "1A", "A-B"}) EXPECT_FALSE(isValidVariableName(bad)) << bad;
}

TEST(SaveProfile, BuiltInsCopiedNameClashesRefusedOthersReplaced) {
    json::array user;
    auto first = newProfile("u1", 1);
    first["name"] = "  Work ";
    // The name is saved trimmed, and the new profile keeps its own id "u1", so "fresh" goes
    // unused.
    auto saved = saveProfile(user, first, "fresh", 5);
    ASSERT_EQ(saved.error, "");
    EXPECT_EQ(saved.savedId, "u1");
    EXPECT_EQ(saved.profiles.at(0).at("name"), "Work");
    user = saved.profiles;

    // Editing a built-in saves a copy under a new id.
    auto builtIn = *builtInProfile("openai", 1);
    builtIn["name"] = "My OpenAI";
    // A built-in is never replaced. The copy takes the supplied id "fresh", is appended after u1
    // and is marked as not built-in.
    saved = saveProfile(user, builtIn, "fresh", 6);
    ASSERT_EQ(saved.error, "");
    EXPECT_EQ(saved.savedId, "fresh");
    EXPECT_EQ(saved.profiles.at(1).at("isBuiltIn"), false);
    user = saved.profiles;

    // A clash with another profile's trimmed name is an error, the list unchanged.
    auto clash = newProfile("u2", 1);
    clash["name"] = "Work";
    // u2's "Work" clashes with u1's name after trimming, so the save is refused and the list comes
    // back unchanged.
    saved = saveProfile(user, clash, "x", 7);
    EXPECT_EQ(saved.error, "profileEditor.nameTaken");
    EXPECT_EQ(saved.profiles, user);

    // Saving a profile under its own name replaces it in place.
    auto again = user.at(0).as_object();
    again["description"] = "changed";
    // A profile saved under its own id and name replaces its entry, so the list stays at two.
    saved = saveProfile(user, again, "x", 8);
    ASSERT_EQ(saved.error, "");
    EXPECT_EQ(saved.profiles.size(), 2u);
    EXPECT_EQ(saved.profiles.at(0).at("description"), "changed");

    auto bad = newProfile("u3", 1);
    bad["name"] = "Bad";
    bad["environmentVariables"] = json::parse(R"([{"name":"lower","value":"x"}])");
    // An invalid variable name, here lower case, makes the whole profile invalid.
    EXPECT_EQ(saveProfile(user, bad, "x", 9).error, "profileEditor.invalid");
}
