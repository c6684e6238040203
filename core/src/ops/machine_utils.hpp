// Small machine utilities built on the remote shell: which agent commands the
// machine has, the values of named environment variables, and a new git
// worktree for a new session.
#pragma once

#include "ops/remote_ops.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::ops {

extern const char* const kCliDetectionCommand;

struct CliDetection {
    std::optional<bool> claude, codex, gemini;  // null: not known
    bool isDetecting = false;
    std::int64_t timestamp = 0;  // ms; above 0 means detected
    std::optional<std::string> error;
};
json::object toJson(const CliDetection& detection);

// "name:true|false" lines; a line without ":" is ignored.
std::map<std::string, bool> parseCliDetectionOutput(std::string_view output);
CliDetection cliDetectionFromResult(const ShellCommandResult& result, std::int64_t nowMs);
asio::awaitable<CliDetection> detectCli(net::ApiSocket& socket, std::string machineId, std::int64_t nowMs);

// Upper-case letters, digits and underscores, not starting with a digit.
bool isEnvironmentVariableName(std::string_view name);
// `echo "NAME=$NAME"` for each valid name, joined with " && "; empty when none is valid.
std::string environmentQueryCommand(const std::vector<std::string>& names);
using EnvironmentValues = std::map<std::string, std::optional<std::string>>;
// Every valid requested name, with its value, or null when unset or empty.
EnvironmentValues parseEnvironmentOutput(std::string_view output, const std::vector<std::string>& names);
asio::awaitable<EnvironmentValues> queryEnvironmentVariables(net::ApiSocket& socket, std::string machineId,
                                                             std::vector<std::string> names);

struct WorktreeResult {
    bool success = false;
    std::string worktreePath;
    std::string branchName;
    std::optional<std::string> error;
};
json::object toJson(const WorktreeResult& result);

// "<adjective>-<noun>"; `pick(n)` returns a uniform index below n.
std::string generateWorktreeName(const std::function<std::size_t(std::size_t)>& pick);
// Runs the git commands through `bash` (machineBash in the app; a stand-in in tests).
using MachineShell = std::function<asio::awaitable<ShellCommandResult>(std::string command, std::string cwd)>;
asio::awaitable<WorktreeResult> createWorktree(MachineShell shell, std::string basePath, std::string name);
asio::awaitable<WorktreeResult> createWorktree(net::ApiSocket& socket, std::string machineId, std::string basePath);

}  // namespace quorvel::ops
