/*
 * Runs shell commands on a machine through machineBash and turns their output into records: which
 * agent CLIs are installed, the values of environment variables, and a new Git worktree under a
 * generated name. Each remote operation pairs a command builder with a parser of plain strings, so
 * the parsing can be exercised without a socket. detectCli turns a thrown failure into an error
 * record, while the environment query and worktree creation do not catch.
 */
#include "ops/machine_utils.hpp"

#include "crypto/primitives.hpp"
#include "encoding/text_lines.hpp"
#include "ops/json_fields.hpp"

#include <sodium.h>

#include <array>

namespace quorvel::ops {

// Each probe prints name:true or name:false on its own line.
const char* const kCliDetectionCommand =
    "(command -v claude >/dev/null 2>&1 && echo \"claude:true\" || echo \"claude:false\") && "
    "(command -v codex >/dev/null 2>&1 && echo \"codex:true\" || echo \"codex:false\") && "
    "(command -v gemini >/dev/null 2>&1 && echo \"gemini:true\" || echo \"gemini:false\")";

using encoding::splitLines;
using encoding::trim;

json::object toJson(const CliDetection& d) {
    // An undetected flag is written as JSON null, not false, so unknown stays distinct from not
    // installed.
    auto flag = [](const std::optional<bool>& v) { return v ? json::value(*v) : json::value(nullptr); };
    json::object o{{"claude", flag(d.claude)},
                   {"codex", flag(d.codex)},
                   {"gemini", flag(d.gemini)},
                   {"isDetecting", d.isDetecting},
                   {"timestamp", d.timestamp}};
    if (d.error) o["error"] = *d.error;
    return o;
}

// Example: "claude:true\ncodex: false\njunk" gives {claude: true, codex: false}; lines without a
// colon are skipped, any value but the exact text true reads false, and a repeated name keeps its
// last line.
std::map<std::string, bool> parseCliDetectionOutput(std::string_view output) {
    std::map<std::string, bool> found;
    for (auto line : splitLines(trim(output))) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        found[std::string(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1)) == "true";
    }
    return found;
}

CliDetection cliDetectionFromResult(const ShellCommandResult& result, std::int64_t nowMs) {
    CliDetection d;
    // On failure no flag is set and the timestamp stays at its default.
    if (!result.succeeded()) {
        d.error = "Detection failed: " + (result.stdErr.empty() ? std::string("Unknown error") : result.stdErr);
        return d;
    }
    const auto found = parseCliDetectionOutput(result.stdOut);
    // A name missing from the output stays unset rather than false.
    auto get = [&](const char* name) -> std::optional<bool> {
        auto it = found.find(name);
        return it == found.end() ? std::nullopt : std::optional<bool>(it->second);
    };
    d.claude = get("claude");
    d.codex = get("codex");
    d.gemini = get("gemini");
    d.timestamp = nowMs;
    return d;
}

asio::awaitable<CliDetection> detectCli(net::ApiSocket& socket, std::string machineId, std::int64_t nowMs) {
    std::exception_ptr error;
    try {
        co_return cliDetectionFromResult(co_await machineBash(socket, std::move(machineId), kCliDetectionCommand, "/"),
                                         nowMs);
    } catch (...) {
        // The failure is kept and turned into text after the handler; a failure without a message
        // becomes Detection error.
        error = std::current_exception();
    }
    CliDetection d;
    d.error = failureText(error, "Detection error");
    co_return d;
}

// Accepts only upper-case letters, digits and underscores, not starting with a digit: API_KEY and
// _X pass, api_key and 1X do not. This is what keeps the names spliced into the shell command free
// of quotes and other shell characters.
bool isEnvironmentVariableName(std::string_view name) {
    if (name.empty()) return false;
    auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!upper(name[0]) && name[0] != '_') return false;
    for (char c : name)
        if (!upper(c) && !digit(c) && c != '_') return false;
    return true;
}

// Example: {"API_KEY", "bad-name", "HOME"} gives echo "API_KEY=$API_KEY" && echo "HOME=$HOME";
// invalid names are dropped, and with none left the command is empty.
std::string environmentQueryCommand(const std::vector<std::string>& names) {
    std::string command;
    for (const auto& name : names) {
        if (!isEnvironmentVariableName(name)) continue;
        if (!command.empty()) command += " && ";
        command += "echo \"" + name + "=$" + name + "\"";
    }
    return command;
}

EnvironmentValues parseEnvironmentOutput(std::string_view output, const std::vector<std::string>& names) {
    EnvironmentValues values;
    for (const auto& name : names)
        if (isEnvironmentVariableName(name)) values[name] = std::nullopt;
    for (auto line : splitLines(trim(output))) {
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        // Splitting at the first equals sign keeps values that contain one (A=b=c gives b=c);
        // lines for names not asked for are ignored.
        auto it = values.find(std::string(line.substr(0, eq)));
        if (it == values.end()) continue;
        const auto value = line.substr(eq + 1);
        // An empty value, as echo prints for an unset variable, reads as unknown.
        it->second = value.empty() ? std::nullopt : std::optional<std::string>(value);
    }
    return values;
}

asio::awaitable<EnvironmentValues> queryEnvironmentVariables(net::ApiSocket& socket, std::string machineId,
                                                             std::vector<std::string> names) {
    const auto command = environmentQueryCommand(names);
    // With no valid name nothing is run and the map is empty.
    if (command.empty()) co_return EnvironmentValues{};
    auto result = co_await machineBash(socket, std::move(machineId), command, "/");
    // A failed command is parsed as empty output, so each valid name maps to unknown.
    co_return parseEnvironmentOutput(result.succeeded() ? std::string_view(result.stdOut) : std::string_view(), names);
}

json::object toJson(const WorktreeResult& r) {
    json::object o{{"success", r.success}, {"worktreePath", r.worktreePath}, {"branchName", r.branchName}};
    if (r.error) o["error"] = *r.error;
    return o;
}

std::string generateWorktreeName(const std::function<std::size_t(std::size_t)>& pick) {
    static constexpr std::array<const char*, 15> adjectives{"clever", "zelto", "swift", "bright", "calm",
                                                            "bold",   "quiet", "brave", "wise",   "eager",
                                                            "gentle", "quick", "sharp", "smooth", "fresh"};
    static constexpr std::array<const char*, 15> nouns{"ocean",  "forest", "cloud",  "star",   "river",
                                                       "mountain", "valley", "bridge", "beacon", "harbor",
                                                       "garden", "meadow", "canyon", "island", "desert"};
    // pick gets the list size and returns an index; the modulo keeps any return in range, so picks
    // 2 and 3 give swift-star.
    std::string name = adjectives[pick(adjectives.size()) % adjectives.size()];
    return name + "-" + nouns[pick(nouns.size()) % nouns.size()];
}

asio::awaitable<WorktreeResult> createWorktree(MachineShell shell, std::string basePath, std::string name) {
    auto gitDir = co_await shell("git rev-parse --git-dir", basePath);
    if (!gitDir.succeeded()) co_return WorktreeResult{false, "", "", "Not a Git repository"};
    std::string lastError;
    // The names are from fixed word lists, so they need no quoting for the shell.
    for (const char* suffix : {"", "-2", "-3", "-4"}) {
        const std::string branch = name + suffix;
        // Example: name calm-river under /repo first tries branch calm-river at
        // /repo/.dev/worktree/calm-river, then calm-river-2, up to calm-river-4.
        const std::string relative = ".dev/worktree/" + branch;
        auto added = co_await shell("git worktree add -b " + branch + " " + relative, basePath);
        // A command that exited non-zero did not create the worktree, whatever the success flag says.
        if (added.succeeded()) co_return WorktreeResult{true, basePath + "/" + relative, branch, std::nullopt};
        lastError = added.stdErr;
        // Only an already-exists error moves on to the next suffix; any other error ends the
        // attempts and is reported.
        if (added.stdErr.find("already exists") == std::string::npos) break;
    }
    co_return WorktreeResult{false, "", "", lastError.empty() ? std::string("Failed to create worktree") : lastError};
}

asio::awaitable<WorktreeResult> createWorktree(net::ApiSocket& socket, std::string machineId, std::string basePath) {
    crypto::ensureSodium();
    const auto name = generateWorktreeName(
        [](std::size_t n) { return static_cast<std::size_t>(randombytes_uniform(static_cast<std::uint32_t>(n))); });
    // machineId is copied into the lambda but the socket is held by reference, so the socket must
    // outlive the coroutine.
    MachineShell shell = [&socket, machineId](std::string command, std::string cwd) {
        return machineBash(socket, machineId, std::move(command), std::move(cwd));
    };
    co_return co_await createWorktree(std::move(shell), std::move(basePath), name);
}

}  // namespace quorvel::ops
