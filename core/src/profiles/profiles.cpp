/*
 * Builds the built-in backend profiles and their documentation, turns a profile's JSON into an
 * environment map, and handles "${NAME}" and "${NAME:-fallback}" templates. The template parser
 * feeds reference extraction, substitution, secret detection and queryableReferences. Fields are
 * read through helpers that return optionals or pointers, and a missing or mistyped field is
 * treated as absent. saveProfile checks a user edit and returns a new list or an error key; it
 * throws nothing and leaves its input unchanged.
 */
#include "profiles/profiles.hpp"

#include "encoding/json_fields.hpp"
#include "encoding/text_lines.hpp"
#include "settings/settings.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <regex>

namespace quorvel::profiles {

namespace {

using encoding::arrayField;
using encoding::boolField;
using encoding::objectField;
using encoding::stringField;

// Each pair becomes a {"name","value"} object, in the given order. profileEnvironment and the
// secret sealing code read this shape.
json::array vars(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
    json::array list;
    for (auto [name, value] : entries) list.push_back(json::object{{"name", name}, {"value", value}});
    return list;
}

json::object compatibility(bool claude, bool codex, bool gemini) {
    return {{"claude", claude}, {"codex", codex}, {"gemini", gemini}};
}

// Upper-cases a copy first, so the match ignores case: "my_api_key" becomes "MY_API_KEY" and
// matches "KEY".
bool containsMarker(std::string_view text) {
    std::string upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    for (std::string_view marker : {"TOKEN", "KEY", "SECRET", "AUTH"})
        if (upper.find(marker) != std::string::npos) return true;
    return false;
}

}  // namespace

const std::vector<std::string_view>& builtInIds() {
    static const std::vector<std::string_view> ids = {"anthropic", "deepseek", "zai", "openai", "azure-openai"};
    return ids;
}

bool isBuiltInId(std::string_view id) {
    const auto& ids = builtInIds();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Unknown ids return nullopt. The fields after the chain are common to every built-in. The openai
// and azure-openai branches set no defaultPermissionMode.
std::optional<Profile> builtInProfile(std::string_view id, std::int64_t nowMs) {
    Profile p{{"id", id}};
    if (id == "anthropic") {
        p["name"] = "Anthropic (Default)";
        p["anthropicConfig"] = json::object{};
        p["environmentVariables"] = json::array{};
        p["compatibility"] = compatibility(true, false, false);
        p["defaultPermissionMode"] = "default";
    } else if (id == "deepseek") {
        p["name"] = "DeepSeek (Reasoner)";
        p["anthropicConfig"] = json::object{};
        p["environmentVariables"] = vars({
            {"ANTHROPIC_BASE_URL", "${DEEPSEEK_BASE_URL:-https://api.deepseek.com/anthropic}"},
            {"ANTHROPIC_AUTH_TOKEN", "${DEEPSEEK_AUTH_TOKEN}"},
            {"API_TIMEOUT_MS", "${DEEPSEEK_API_TIMEOUT_MS:-600000}"},
            {"ANTHROPIC_MODEL", "${DEEPSEEK_MODEL:-deepseek-reasoner}"},
            {"ANTHROPIC_SMALL_FAST_MODEL", "${DEEPSEEK_SMALL_FAST_MODEL:-deepseek-chat}"},
            {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "${DEEPSEEK_CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC:-1}"},
        });
        p["compatibility"] = compatibility(true, false, false);
        p["defaultPermissionMode"] = "default";
    } else if (id == "zai") {
        p["name"] = "Z.AI (GLM-4.6)";
        p["anthropicConfig"] = json::object{};
        p["environmentVariables"] = vars({
            {"ANTHROPIC_BASE_URL", "${Z_AI_BASE_URL:-https://api.z.ai/api/anthropic}"},
            {"ANTHROPIC_AUTH_TOKEN", "${Z_AI_AUTH_TOKEN}"},
            {"API_TIMEOUT_MS", "${Z_AI_API_TIMEOUT_MS:-3000000}"},
            {"ANTHROPIC_MODEL", "${Z_AI_MODEL:-GLM-4.6}"},
            {"ANTHROPIC_DEFAULT_OPUS_MODEL", "${Z_AI_OPUS_MODEL:-GLM-4.6}"},
            {"ANTHROPIC_DEFAULT_SONNET_MODEL", "${Z_AI_SONNET_MODEL:-GLM-4.6}"},
            {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "${Z_AI_HAIKU_MODEL:-GLM-4.5-Air}"},
        });
        p["compatibility"] = compatibility(true, false, false);
        p["defaultPermissionMode"] = "default";
    } else if (id == "openai") {
        p["name"] = "OpenAI (GPT-5)";
        p["openaiConfig"] = json::object{};
        p["environmentVariables"] = vars({
            {"OPENAI_BASE_URL", "https://api.openai.com/v1"},
            {"OPENAI_MODEL", "gpt-5-codex-high"},
            {"OPENAI_API_TIMEOUT_MS", "600000"},
            {"OPENAI_SMALL_FAST_MODEL", "gpt-5-codex-low"},
            {"API_TIMEOUT_MS", "600000"},
            {"CODEX_SMALL_FAST_MODEL", "gpt-5-codex-low"},
        });
        p["compatibility"] = compatibility(false, true, false);
    } else if (id == "azure-openai") {
        p["name"] = "Azure OpenAI";
        p["azureOpenAIConfig"] = json::object{};
        p["environmentVariables"] = vars({
            {"AZURE_OPENAI_API_VERSION", "2024-02-15-preview"},
            {"AZURE_OPENAI_DEPLOYMENT_NAME", "gpt-5-codex"},
            {"OPENAI_API_TIMEOUT_MS", "600000"},
            {"API_TIMEOUT_MS", "600000"},
        });
        p["compatibility"] = compatibility(false, true, false);
    } else {
        return std::nullopt;
    }
    p["isBuiltIn"] = true;
    // createdAt and updatedAt both get the same nowMs.
    p["createdAt"] = nowMs;
    p["updatedAt"] = nowMs;
    p["version"] = "1.0.0";
    return p;
}

// The isSecret flag on these variable entries is what isSecretVariable consults for built-in ids;
// unknown ids return nullopt.
std::optional<Documentation> builtInDocumentation(std::string_view id) {
    if (id == "anthropic")
        return Documentation{"Official Anthropic Claude API - uses your default Anthropic credentials",
                             "https://docs.anthropic.com/en/docs/claude-code/settings", {}};
    if (id == "deepseek")
        return Documentation{
            "DeepSeek Reasoner API proxied through Anthropic-compatible interface",
            "https://api-docs.deepseek.com/guides/anthropic_api",
            {{"DEEPSEEK_BASE_URL", "https://api.deepseek.com/anthropic", "DeepSeek API endpoint (Anthropic-compatible)"},
             {"DEEPSEEK_AUTH_TOKEN", "sk-...", "Your DeepSeek API key", true},
             {"DEEPSEEK_API_TIMEOUT_MS", "600000", "API timeout (10 minutes for reasoning models)"},
             {"DEEPSEEK_MODEL", "deepseek-reasoner",
              "Default model (reasoning model for complex debugging/algorithms, use deepseek-chat for faster general tasks)"},
             {"DEEPSEEK_SMALL_FAST_MODEL", "deepseek-chat", "Fast model for quick responses"},
             {"DEEPSEEK_CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1", "Disable non-essential network traffic"}}};
    if (id == "zai")
        return Documentation{"Z.AI GLM-4.6 API proxied through Anthropic-compatible interface",
                             "https://docs.z.ai/devpack/tool/claude",
                             {{"Z_AI_BASE_URL", "https://api.z.ai/api/anthropic", "Z.AI API endpoint (Anthropic-compatible)"},
                              {"Z_AI_AUTH_TOKEN", "sk-...", "Your Z.AI API key", true},
                              {"Z_AI_API_TIMEOUT_MS", "3000000", "API timeout (50 minutes)"},
                              {"Z_AI_MODEL", "GLM-4.6", "Default model"},
                              {"Z_AI_OPUS_MODEL", "GLM-4.6", "Model for Opus tasks (maps to GLM-4.6)"},
                              {"Z_AI_SONNET_MODEL", "GLM-4.6", "Model for Sonnet tasks (maps to GLM-4.6)"},
                              {"Z_AI_HAIKU_MODEL", "GLM-4.5-Air", "Model for Haiku tasks (maps to GLM-4.5-Air)"}}};
    if (id == "openai")
        return Documentation{"OpenAI GPT-5 Codex API for code generation and completion",
                             "https://platform.openai.com/docs/quickstart",
                             {{"OPENAI_BASE_URL", "https://api.openai.com/v1", "OpenAI API endpoint"},
                              {"OPENAI_API_KEY", "", "Your OpenAI API key", true},
                              {"OPENAI_MODEL", "gpt-5-codex-high", "Default model for code tasks"},
                              {"OPENAI_SMALL_FAST_MODEL", "gpt-5-codex-low", "Fast model for quick responses"}}};
    if (id == "azure-openai")
        return Documentation{
            "Azure OpenAI Service for enterprise-grade AI with enhanced security and compliance",
            "https://learn.microsoft.com/en-us/azure/ai-services/openai/",
            {{"AZURE_OPENAI_ENDPOINT", "https://YOUR_RESOURCE.openai.azure.com", "Your Azure OpenAI endpoint URL"},
             {"AZURE_OPENAI_API_KEY", "", "Your Azure OpenAI API key", true},
             {"AZURE_OPENAI_API_VERSION", "2024-02-15-preview", "Azure OpenAI API version"},
             {"AZURE_OPENAI_DEPLOYMENT_NAME", "gpt-5-codex", "Your deployment name for the model"}}};
    return std::nullopt;
}

json::object toJson(const Documentation& doc) {
    json::array variables;
    for (const auto& v : doc.variables)
        variables.push_back(json::object{{"name", v.name},
                                         {"expectedValue", v.expectedValue},
                                         {"description", v.description},
                                         {"isSecret", v.isSecret}});
    // The keys "expectedValue", "setupGuideUrl" and "isSecret" form the serialized shape of
    // Documentation.
    return {{"description", doc.description}, {"setupGuideUrl", doc.setupGuideUrl}, {"variables", std::move(variables)}};
}

// The environment list is applied first and the config fields after it, so a non-empty config
// field overrides a list entry of the same name. For example, a list ANTHROPIC_MODEL of "x" with
// anthropicConfig.model "y" gives "y", while a model of "" keeps "x". Among duplicate list names
// the later one wins. Values are copied raw; templates are not resolved here.
std::map<std::string, std::string> profileEnvironment(const Profile& profile) {
    std::map<std::string, std::string> env;
    if (const auto* list = arrayField(profile, "environmentVariables"))
        for (const auto& item : *list) {
            const auto* entry = item.if_object();
            auto name = stringField(entry, "name");
            auto value = stringField(entry, "value");
            if (name && value) env[*name] = *value;
        }
    auto copy = [&](std::string_view config, std::string_view field, const char* variable) {
        auto value = stringField(objectField(profile, config), field);
        if (value && !value->empty()) env[variable] = *value;
    };
    copy("anthropicConfig", "baseUrl", "ANTHROPIC_BASE_URL");
    copy("anthropicConfig", "authToken", "ANTHROPIC_AUTH_TOKEN");
    copy("anthropicConfig", "model", "ANTHROPIC_MODEL");
    copy("openaiConfig", "apiKey", "OPENAI_API_KEY");
    copy("openaiConfig", "baseUrl", "OPENAI_BASE_URL");
    copy("openaiConfig", "model", "OPENAI_MODEL");
    copy("azureOpenAIConfig", "apiKey", "AZURE_OPENAI_API_KEY");
    copy("azureOpenAIConfig", "endpoint", "AZURE_OPENAI_ENDPOINT");
    copy("azureOpenAIConfig", "apiVersion", "AZURE_OPENAI_API_VERSION");
    copy("azureOpenAIConfig", "deploymentName", "AZURE_OPENAI_DEPLOYMENT_NAME");
    copy("togetherAIConfig", "apiKey", "TOGETHER_API_KEY");
    copy("togetherAIConfig", "model", "TOGETHER_MODEL");
    // The tmux fields count when present at all: an empty session name means "the first existing one".
    if (const auto* tmux = objectField(profile, "tmuxConfig")) {
        // stringField yields even an empty string, so unlike the config fields an empty tmux value
        // is still exported.
        if (auto v = stringField(tmux, "sessionName")) env["TMUX_SESSION_NAME"] = *v;
        if (auto v = stringField(tmux, "tmpDir")) env["TMUX_TMPDIR"] = *v;
        if (auto v = boolField(tmux, "updateEnvironment")) env["TMUX_UPDATE_ENVIRONMENT"] = *v ? "true" : "false";
    }
    return env;
}

std::optional<Template> parseTemplate(std::string_view value) {
    // The whole value must match. The name starts with an upper-case letter or underscore, and
    // ":-" or ":=" starts a fallback that may hold any characters, newlines included. "${A:-x}"
    // gives A with "x", "${A}" gives A with no fallback, and "pre${A}" gives nullopt.
    static const std::regex pattern(R"(^\$\{([A-Z_][A-Z0-9_]*)(?::[-=]([\s\S]*))?\}$)");
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_match(value.begin(), value.end(), m, pattern)) return std::nullopt;
    Template t{m[1].str(), std::nullopt};
    // m[2].matched tells an absent fallback from an empty one: "${A:-}" yields fallback "", and
    // "${A}" yields none.
    if (m[2].matched) t.fallback = m[2].str();
    return t;
}

// Names are kept once each, in first-seen order; entries without a string value are skipped.
std::vector<std::string> extractEnvVarReferences(const json::array& variables) {
    std::vector<std::string> names;
    for (const auto& item : variables) {
        auto value = stringField(item.if_object(), "value");
        if (!value) continue;
        auto t = parseTemplate(*value);
        if (t && std::find(names.begin(), names.end(), t->name) == names.end()) names.push_back(t->name);
    }
    return names;
}

// Non-templates come back unchanged. For a template, an engaged machine value wins, then the
// fallback. With neither, the result is nullopt, meaning unresolved, not an empty string.
std::optional<std::string> resolveEnvVarSubstitution(std::string_view value, const MachineValues& machine) {
    auto t = parseTemplate(value);
    if (!t) return std::string(value);
    if (auto it = machine.find(t->name); it != machine.end() && it->second) return *it->second;
    return t->fallback;
}

// The first character must be an upper-case letter or underscore, and the rest upper-case ASCII,
// digits or underscore: "_A1" passes, "1A" and "a" fail.
bool isValidVariableName(std::string_view name) {
    if (name.empty()) return false;
    auto first = static_cast<unsigned char>(name.front());
    if (!(std::isupper(first) || first == '_')) return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// For a template the documentation lookup uses the referenced name, not the variable's own.
// Markers are checked on both. A variable "BASE" whose value is "${X_TOKEN}" is secret because
// X_TOKEN contains a marker.
bool isSecretVariable(std::string_view name, std::string_view value, const Documentation* doc) {
    auto t = parseTemplate(value);
    std::string_view subject = t ? std::string_view(t->name) : name;
    if (doc)
        for (const auto& v : doc->variables)
            if (v.name == subject && v.isSecret) return true;
    return containsMarker(name) || (t && containsMarker(t->name));
}

// Documentation is found by profile id, so a duplicated profile, which gets a new id, is judged by
// name markers alone. Secret variables are left out, so their referenced names are never listed.
std::vector<std::string> queryableReferences(const Profile& profile) {
    std::vector<std::string> names;
    const auto* list = arrayField(profile, "environmentVariables");
    if (!list) return names;
    auto id = stringField(profile, "id");
    auto doc = id ? builtInDocumentation(*id) : std::nullopt;
    for (const auto& item : *list) {
        const auto* entry = item.if_object();
        auto name = stringField(entry, "name");
        auto value = stringField(entry, "value");
        if (!name || !value) continue;
        auto t = parseTemplate(*value);
        if (!t || isSecretVariable(*name, *value, doc ? &*doc : nullptr)) continue;
        if (std::find(names.begin(), names.end(), t->name) == names.end()) names.push_back(t->name);
    }
    return names;
}

// Strips a trailing "_COPY<digits>" and then tries _COPY1, _COPY2, and so on. "KEY_COPY2" with
// existing {"KEY_COPY1"} gives base "KEY", finds KEY_COPY1 taken, and returns "KEY_COPY2". The
// loop ends because existing is finite.
std::string duplicateVariableName(std::string_view name, const std::vector<std::string>& existing) {
    static const std::regex suffix("_COPY[0-9]*$");
    std::string base = std::regex_replace(std::string(name), suffix, "");
    for (int n = 1;; ++n) {
        std::string candidate = base + "_COPY" + std::to_string(n);
        if (std::find(existing.begin(), existing.end(), candidate) == existing.end()) return candidate;
    }
}

// A missing compatibility object or a missing flag counts as compatible.
bool isCompatible(const Profile& profile, std::string_view agent) {
    const auto* flags = objectField(profile, "compatibility");
    if (!flags) return true;
    return boolField(flags, agent).value_or(true);
}

std::vector<std::string> compatibleAgents(const Profile& profile) {
    std::vector<std::string> agents;
    for (const char* agent : {"claude", "codex", "gemini"})
        if (isCompatible(profile, agent)) agents.emplace_back(agent);
    return agents;
}

// The name starts empty and saveProfile rejects an empty name, so the caller must set one before
// saving.
Profile newProfile(std::string id, std::int64_t nowMs) {
    return {{"id", std::move(id)},
            {"name", ""},
            {"anthropicConfig", json::object{}},
            {"environmentVariables", json::array{}},
            {"compatibility", compatibility(true, true, true)},
            {"isBuiltIn", false},
            {"createdAt", nowMs},
            {"updatedAt", nowMs},
            {"version", "1.0.0"}};
}

Profile duplicateProfile(const Profile& source, std::string id, std::int64_t nowMs) {
    Profile copy = source;
    copy["id"] = std::move(id);
    // A missing name gives " (Copy)". The name is not checked for uniqueness here; saveProfile
    // does that.
    copy["name"] = stringField(source, "name").value_or("") + " (Copy)";
    copy["isBuiltIn"] = false;
    copy["createdAt"] = nowMs;
    copy["updatedAt"] = nowMs;
    return copy;
}

// On error, profiles is the untouched input list and savedId stays empty.
SaveResult saveProfile(const json::array& userProfiles, Profile edited, const std::string& newId, std::int64_t nowMs) {
    SaveResult result{userProfiles, {}, {}};
    auto name = std::string(encoding::trim(stringField(edited, "name").value_or("")));
    if (name.empty()) {
        result.error = "profileEditor.nameRequired";
        return result;
    }
    auto id = stringField(edited, "id").value_or("");
    // An edit of a built-in gets newId, so it is saved as a new user profile and the built-in is
    // left as it is.
    if (id.empty() || isBuiltInId(id)) {
        id = newId;
        edited["isBuiltIn"] = false;
    }
    edited["id"] = id;
    edited["name"] = name;
    edited["updatedAt"] = nowMs;
    // An existing createdAt is kept; only updatedAt moves on each save.
    if (!edited.contains("createdAt")) edited["createdAt"] = nowMs;
    // The id is final by this point, so the profile being edited skips itself here. Names are
    // compared after trimming, so "A " and "A" clash.
    for (const auto& other : userProfiles) {
        const auto* o = other.if_object();
        if (stringField(o, "id") == id) continue;
        if (encoding::trim(stringField(o, "name").value_or("")) == name) {
            result.error = "profileEditor.nameTaken";
            return result;
        }
    }
    if (!settings::isValidBackendProfile(edited)) {
        result.error = "profileEditor.invalid";
        return result;
    }
    bool replaced = false;
    // Every entry with this id is replaced; if none matches, the profile is appended.
    for (auto& other : result.profiles)
        if (stringField(other.if_object(), "id") == id) {
            other = edited;
            replaced = true;
        }
    if (!replaced) result.profiles.push_back(edited);
    result.savedId = id;
    return result;
}

}  // namespace quorvel::profiles
