// git's machine-readable outputs, parsed by hand: `status --porcelain=v2`
// and `diff --numstat`; the `GitStatus` summary the badges show, and the
// changed-files record of the files screen. Pure functions.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::git {

namespace json = boost::json;

struct StatusEntry {
    char index = ' ';       // X
    char workingDir = ' ';  // Y
    std::string submoduleState;
    std::string modeHead, modeIndex, modeWorktree;
    std::string hashHead, hashIndex;
    std::string path;                        // the current path
    std::optional<std::int64_t> renameScore;  // rename or copy
    std::optional<std::string> from;          // the former path of a rename or copy
};

struct BranchInfo {
    std::optional<std::string> oid, head, upstream;
    std::optional<std::int64_t> ahead, behind;
};

struct StatusSummary {
    std::vector<StatusEntry> files;
    std::vector<std::string> staged, modified, created, deleted, renamed, conflicted, notAdded, ignored;
    BranchInfo branch;
    std::optional<std::int64_t> stashCount;
};

// Lines that do not have their form are skipped. C-quoted paths are unquoted.
StatusSummary parseStatusSummary(std::string_view text);

struct NumstatFile {
    std::string file;  // for a rename, the new path
    std::int64_t insertions = 0, deletions = 0;
    bool binary = false;
};

struct NumstatSummary {
    std::vector<NumstatFile> files;
    std::int64_t insertions = 0, deletions = 0, changes = 0;
    std::int64_t changed = 0;
};

NumstatSummary parseNumstat(std::string_view text);

struct GitStatus {
    std::optional<std::string> branch;  // null when detached or before the first commit
    bool isDirty = false;
    std::int64_t modifiedCount = 0, untrackedCount = 0, stagedCount = 0;
    std::int64_t stagedLinesAdded = 0, stagedLinesRemoved = 0;
    std::int64_t unstagedLinesAdded = 0, unstagedLinesRemoved = 0;
    std::int64_t linesAdded = 0, linesRemoved = 0, linesChanged = 0;
    std::int64_t lastUpdatedAt = 0;
    std::optional<std::string> upstreamBranch;
    std::optional<std::int64_t> aheadCount, behindCount;  // only with an upstream
    std::optional<std::int64_t> stashCount;

    bool operator==(const GitStatus&) const = default;
};

// The branch as shown: null for "(detached)" and "(initial)".
std::optional<std::string> displayBranch(const BranchInfo& branch);
GitStatus buildGitStatus(const StatusSummary& status, const NumstatSummary& unstaged, const NumstatSummary& staged,
                         std::int64_t nowMs);
// The JSON the UI reads; absent fields are left out, null ones are null.
json::object toJson(const GitStatus& status);

struct ChangedFile {
    std::string fileName;  // last path segment
    std::string filePath;  // the segments before it, joined with "/"; empty at the root
    std::string fullPath;
    std::string status;  // "modified", "added", "deleted", "renamed", "untracked"
    bool isStaged = false;
    std::int64_t linesAdded = 0, linesRemoved = 0;
    std::optional<std::string> oldPath;
};

struct ChangedFiles {
    std::vector<ChangedFile> stagedFiles, unstagedFiles;
    std::optional<std::string> branch;
    std::int64_t totalStaged = 0, totalUnstaged = 0;
};

// From `status --porcelain=v2 --branch` and the combined numstat output
// "<unstaged numstat>---STAGED---<staged numstat>".
ChangedFiles buildChangedFiles(std::string_view statusText, std::string_view combinedNumstat);
json::object toJson(const ChangedFiles& files);

}  // namespace quorvel::git
