/*
 * Builds the git command lines for a session, runs them through a `SessionShell`, and turns their
 * output into a `GitRefresh`, a `ChangedFiles` record or a `LoadedFile`. `fetchGitStatus` runs
 * four commands in a fixed order: the work-tree check, status, unstaged numstat and staged
 * numstat. A lost call at any step yields `keep`, so stored state is never overwritten by a
 * missing answer. `fetchChangedFiles` runs status and then one combined numstat, whose echoed
 * marker separates the unstaged and staged counts for `buildChangedFiles`. `loadFile` checks the
 * extension, tries a diff if a shell exists, reads the file, decodes it from base64, and then
 * decides whether it is text or binary.
 */
#include "git/git_commands.hpp"

#include "encoding/base64.hpp"
#include "encoding/utf8.hpp"
#include "git/text_lines.hpp"


namespace quorvel::git {

namespace commands {
const char* const kIsInsideWorkTree = "git -c core.quotePath=false rev-parse --is-inside-work-tree";
const char* const kStatus =
    "git -c core.quotePath=false status --porcelain=v2 --branch --show-stash --untracked-files=all";
const char* const kUnstagedNumstat = "git -c core.quotePath=false diff --numstat";
const char* const kStagedNumstat = "git -c core.quotePath=false diff --cached --numstat";
const char* const kFilesStatus = "git -c core.quotePath=false status --porcelain=v2 --branch --untracked-files=all";
// The echoed marker must equal the one `buildChangedFiles` splits on. Because the steps are joined
// with "&&", a failing first diff also suppresses the marker and the staged counts.
const char* const kFilesNumstat =
    "git -c core.quotePath=false diff --numstat HEAD && echo \"---STAGED---\" && "
    "git -c core.quotePath=false diff --cached --numstat";
}  // namespace commands

SessionShell sessionShell(net::ApiSocket& socket, std::string sessionId, std::string cwd) {
    // The socket is captured by reference, so it must outlive the returned shell. `sessionId` and
    // `cwd` are moved into the closure and reused on every call.
    return [&socket, sessionId = std::move(sessionId), cwd = std::move(cwd)](std::string command,
                                                                              std::int64_t timeoutMs) {
        return ops::sessionBash(socket, sessionId, ops::ShellCommandRequest{std::move(command), cwd, timeoutMs});
    };
}

std::string fileDiffCommand(std::string_view path) {
    // The "--" stops a path that starts with "-" from being read as an option.
    return "git -c core.quotePath=false diff --no-ext-diff -- " + shellQuote(path);
}

namespace {

// The remote call itself failed or timed out (the command never gave an exit status).
bool callFailed(const ops::ShellCommandResult& r) { return r.exitCode < 0; }

}  // namespace

boost::asio::awaitable<GitRefresh> fetchGitStatus(SessionShell shell, std::int64_t nowMs) {
    auto inside = co_await shell(commands::kIsInsideWorkTree, 5000);
    if (!inside.succeeded()) {
        // Only git's own answer says "not a work tree"; a lost call keeps what is stored.
        co_return GitRefresh{callFailed(inside) ? GitRefresh::Kind::keep : GitRefresh::Kind::notRepository, {}};
    }
    auto status = co_await shell(commands::kStatus, 10000);
    // A default `GitRefresh` has kind `keep`, so any status failure leaves the stored status in
    // place.
    if (!status.success) co_return GitRefresh{};
    auto unstaged = co_await shell(commands::kUnstagedNumstat, 10000);
    auto staged = co_await shell(commands::kStagedNumstat, 10000);
    // Zero line counts from a lost call would pass for a clean tree.
    if (callFailed(unstaged) || callFailed(staged)) co_return GitRefresh{};
    // A numstat that ran but failed (a non-negative exit code without success) counts as empty,
    // meaning zero lines, rather than keeping the old status.
    co_return GitRefresh{GitRefresh::Kind::status,
                         buildGitStatus(parseStatusSummary(status.stdOut),
                                        parseNumstat(unstaged.success ? unstaged.stdOut : std::string()),
                                        parseNumstat(staged.success ? staged.stdOut : std::string()), nowMs)};
}

boost::asio::awaitable<std::optional<ChangedFiles>> fetchChangedFiles(SessionShell shell) {
    auto status = co_await shell(commands::kFilesStatus, 10000);
    if (!status.succeeded()) co_return std::nullopt;
    auto numstat = co_await shell(commands::kFilesNumstat, 10000);
    // A failed numstat still lists the changed files, each with zero line counts.
    co_return buildChangedFiles(status.stdOut, numstat.success ? std::string_view(numstat.stdOut) : std::string_view());
}

bool isKnownBinaryPath(std::string_view path) {
    static constexpr std::string_view kBinary[] = {
        "png", "jpg",  "jpeg", "gif", "bmp", "svg",  "ico", "mp4",  "avi",  "mov", "wmv", "flv", "webm", "mp3",
        "wav", "flac", "aac",  "ogg", "pdf", "doc",  "docx", "xls", "xlsx", "ppt", "pptx", "zip", "tar", "gz",
        "rar", "7z",   "exe",  "dmg", "deb", "rpm",  "woff", "woff2", "ttf", "otf", "db",   "sqlite", "sqlite3"};
    // The extension is the text after the last dot. For example, "a/b.tar.gz" gives "gz", while
    // "Makefile." gives an empty extension and is not binary. Lowercasing lets "PNG" match "png".
    const auto dot = path.rfind('.');
    if (dot == std::string_view::npos) return false;
    std::string ext(path.substr(dot + 1));
    if (ext.empty()) return false;
    for (auto& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (auto known : kBinary)
        if (known == ext) return true;
    return false;
}

bool looksBinary(std::span<const std::uint8_t> bytes) {
    std::size_t control = 0;
    for (auto b : bytes) {
        if (b == 0) return true;
        if (b < 32 && b != 9 && b != 10 && b != 13) ++control;
    }
    // With 100 bytes and 11 control bytes, 110 > 100, so the data is binary. With 10 control
    // bytes, 100 is not greater than 100, so it is text. Empty input is never binary.
    return !bytes.empty() && control * 10 > bytes.size();
}

json::object toJson(const LoadedFile& f) {
    json::object o{{"binary", f.binary}};
    if (f.text) o["text"] = *f.text;
    if (f.diff) o["diff"] = *f.diff;
    if (f.error) o["error"] = *f.error;
    return o;
}

boost::asio::awaitable<LoadedFile> loadFile(std::optional<SessionShell> shell, FileReader read, std::string path) {
    LoadedFile out;
    // Known binary extensions skip both the diff and the read.
    if (isKnownBinaryPath(path)) {
        out.binary = true;
        co_return out;
    }
    if (shell) {
        auto diff = co_await (*shell)(fileDiffCommand(path), 5000);
        // A failed diff, or one that is only whitespace, leaves `diff` unset.
        if (diff.success && !trim(diff.stdOut).empty()) out.diff = std::move(diff.stdOut);
    }
    bool thrown = false;
    ops::ReadFileResult result;
    // Any exception from the reader becomes the same generic error message.
    try {
        result = co_await read(path);
    } catch (...) {
        thrown = true;
    }
    if (thrown) {
        out.error = "Failed to load file";
        co_return out;
    }
    // Either a reported failure or a missing content field ends the load. The reader's own error
    // is preferred when it gives one.
    if (!result.success || !result.content) {
        out.error = result.error.value_or("Failed to read file");
        co_return out;
    }
    encoding::Bytes bytes;
    try {
        // Content that is not valid base64 is shown as binary, not as an error.
        bytes = encoding::decodeBase64(*result.content);
    } catch (...) {
        out.binary = true;
        co_return out;
    }
    if (looksBinary(bytes)) {
        out.binary = true;
        co_return out;
    }
    out.text = encoding::decodeUTF8(bytes);
    co_return out;
}

}  // namespace quorvel::git
