// The git commands run in a session's folder through its remote shell, and
// what is made of their output: the project's `GitStatus`, the changed files
// of the files screen, one file's diff and content.
//
// Every git command reads paths with core.quotePath off (non-ASCII names come
// back as UTF-8; the rest of git's C-quoting is undone by the parser), and a
// path given to git always follows "--" and is quoted for the shell.
#pragma once

#include "git/git_status.hpp"
#include "ops/remote_ops.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::git {

// Runs a command in the session's folder with a time-out (ms): sessionBash in the app.
using SessionShell = std::function<boost::asio::awaitable<ops::ShellCommandResult>(std::string command,
                                                                                   std::int64_t timeoutMs)>;
SessionShell sessionShell(net::ApiSocket& socket, std::string sessionId, std::string cwd);

namespace commands {
extern const char* const kIsInsideWorkTree;
extern const char* const kStatus;         // for GitStatus (with the stash count)
extern const char* const kUnstagedNumstat;
extern const char* const kStagedNumstat;
extern const char* const kFilesStatus;    // for the changed files
extern const char* const kFilesNumstat;   // unstaged against HEAD, the marker, staged
}  // namespace commands

// The single-file diff against the index, external diff programs off.
std::string fileDiffCommand(std::string_view path);

// What one refresh found: keep the stored status (a call failed), not a
// work tree (store null), or a new status.
struct GitRefresh {
    enum class Kind { keep, notRepository, status } kind = Kind::keep;
    GitStatus status;
};
boost::asio::awaitable<GitRefresh> fetchGitStatus(SessionShell shell, std::int64_t nowMs);

// Null when the folder is not a repository or a call failed.
boost::asio::awaitable<std::optional<ChangedFiles>> fetchChangedFiles(SessionShell shell);

// Extensions shown as binary without reading the file.
bool isKnownBinaryPath(std::string_view path);
// A zero byte, or more than 10 % control bytes (below 32 except tab, line feed, carriage return).
bool looksBinary(std::span<const std::uint8_t> bytes);

struct LoadedFile {
    bool binary = false;
    std::optional<std::string> text;   // UTF-8
    std::optional<std::string> diff;   // when git has one for the file
    std::optional<std::string> error;  // for the user
};
json::object toJson(const LoadedFile& file);

// `shell` is empty when the session has no folder (no diff is tried).
using FileReader = std::function<boost::asio::awaitable<ops::ReadFileResult>(std::string path)>;
boost::asio::awaitable<LoadedFile> loadFile(std::optional<SessionShell> shell, FileReader read, std::string path);

}  // namespace quorvel::git
