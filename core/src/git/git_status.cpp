/*
 * Parses git's porcelain v2 status and numstat text by hand and builds the summaries the UI shows.
 * `parseStatusSummary` walks the status line by line. Header lines fill the branch and stash data,
 * "?" and "!" lines only list paths, and "1", "2" and "u" entries are validated field by field
 * before `classify` files each path into lists by its two status letters. `parseNumstat` totals
 * line counts per file and resolves rename notation to the new path. `buildGitStatus` merges one
 * status summary with the unstaged and staged numstat summaries. `buildChangedFiles` splits the
 * combined numstat at its marker and joins the counts to status entries by exact path.
 */
#include "git/git_status.hpp"

#include "git/text_lines.hpp"

#include <algorithm>

namespace quorvel::git {

namespace {

// The next space-separated field; empty when there is none.
std::string_view takeField(std::string_view& rest) {
    // For "a b", the first call returns "a" and leaves "b". The next call returns "b" and leaves
    // the rest empty, and later calls return empty fields. Two spaces in a row give an empty
    // field.
    const auto space = rest.find(' ');
    auto field = rest.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    return field;
}

bool allOf(std::string_view s, bool (*pred)(char)) {
    // An empty field fails every check built on this, so a missing field rejects the line.
    return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isOctal(char c) { return c >= '0' && c <= '7'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<std::int64_t> decimal(std::string_view s) {
    // A limit of 15 digits keeps the value below 10^15, so the int64 cannot overflow. Leading
    // zeros are accepted, so "007" gives 7.
    if (!allOf(s, isDigit) || s.size() > 15) return std::nullopt;
    std::int64_t n = 0;
    for (char c : s) n = n * 10 + (c - '0');
    return n;
}

bool isMode(std::string_view s) { return s.size() == 6 && allOf(s, isOctal); }
// Any non-empty run of hex digits is accepted, whatever its length.
bool isHash(std::string_view s) { return allOf(s, isHex); }

bool contains(const std::vector<std::string>& list, const std::string& path) {
    return std::find(list.begin(), list.end(), path) != list.end();
}
void addOnce(std::vector<std::string>& list, const std::string& path) {
    // The search is linear, so each add costs time proportional to the list's size.
    if (!contains(list, path)) list.push_back(path);
}

// The status letters, submodule state, modes and object names every entry starts with.
bool fillEntry(StatusEntry& e, std::string_view xy, std::string_view sub, std::string_view modeHead,
               std::string_view modeIndex, std::string_view modeWorktree, std::string_view hashHead,
               std::string_view hashIndex) {
    if (xy.size() != 2 || sub.size() != 4 || !isMode(modeHead) || !isMode(modeIndex) || !isMode(modeWorktree) ||
        !isHash(hashHead) || !isHash(hashIndex))
        return false;
    e.index = xy[0];
    e.workingDir = xy[1];
    e.submoduleState = sub;
    e.modeHead = modeHead;
    e.modeIndex = modeIndex;
    e.modeWorktree = modeWorktree;
    e.hashHead = hashHead;
    e.hashIndex = hashIndex;
    return true;
}

// "<X><Y> <sub> <mH> <mI> <mW> <hH> <hI>" of ordinary and rename entries.
bool takeCommonFields(std::string_view& rest, StatusEntry& e) {
    const auto xy = takeField(rest);
    const auto sub = takeField(rest);
    const auto mH = takeField(rest), mI = takeField(rest), mW = takeField(rest);
    const auto hH = takeField(rest), hI = takeField(rest);
    return fillEntry(e, xy, sub, mH, mI, mW, hH, hI);
}

std::optional<StatusEntry> parseOrdinary(std::string_view rest) {
    StatusEntry e;
    // After the eight fields, the remaining text is the path, spaces included. The path must not
    // be empty.
    if (!takeCommonFields(rest, e) || rest.empty()) return std::nullopt;
    e.path = unquoteGitPath(rest);
    return e;
}

std::optional<StatusEntry> parseRename(std::string_view rest) {
    StatusEntry e;
    if (!takeCommonFields(rest, e)) return std::nullopt;
    const auto score = takeField(rest);
    // The score is "R" or "C" followed by one to three digits. For example, "R86" gives a score of
    // 86, while a bare "R" is rejected.
    if (score.size() < 2 || score.size() > 4 || (score[0] != 'R' && score[0] != 'C')) return std::nullopt;
    const auto number = decimal(score.substr(1));
    const auto tab = rest.find('\t');
    // A tab separates the current path from the former one, and both must be non-empty.
    if (!number || tab == std::string_view::npos || tab == 0 || tab + 1 == rest.size()) return std::nullopt;
    e.renameScore = *number;
    e.path = unquoteGitPath(rest.substr(0, tab));
    e.from = unquoteGitPath(rest.substr(tab + 1));
    return e;
}

std::optional<StatusEntry> parseUnmerged(std::string_view rest) {
    StatusEntry e;
    const auto xy = takeField(rest);
    const auto sub = takeField(rest);
    const auto m1 = takeField(rest), m2 = takeField(rest), m3 = takeField(rest), mW = takeField(rest);
    const auto h1 = takeField(rest), h2 = takeField(rest), h3 = takeField(rest);
    // Stage 1 (base) and 2 (ours) stand in the head and index slots.
    if (!isMode(m3) || !isHash(h3) || rest.empty() || !fillEntry(e, xy, sub, m1, m2, mW, h1, h2)) return std::nullopt;
    e.path = unquoteGitPath(rest);
    return e;
}

void parseHeader(std::string_view rest, StatusSummary& s) {
    const auto key = takeField(rest);
    if (key == "stash") {
        // For example, "# stash 3" sets `stashCount` to 3. A non-numeric count is ignored.
        if (auto n = decimal(rest)) s.stashCount = *n;
        return;
    }
    if (rest.empty()) return;
    if (key == "branch.oid") s.branch.oid = std::string(rest);
    else if (key == "branch.head") s.branch.head = std::string(rest);
    else if (key == "branch.upstream") s.branch.upstream = std::string(rest);
    else if (key == "branch.ab") {
        const auto a = takeField(rest), b = rest;
        // For example, "+2 -1" gives ahead 2 and behind 1. If either sign is wrong, neither value
        // is set.
        if (a.size() < 2 || b.size() < 2 || a[0] != '+' || b[0] != '-') return;
        const auto ahead = decimal(a.substr(1)), behind = decimal(b.substr(1));
        if (!ahead || !behind) return;
        s.branch.ahead = *ahead;
        s.branch.behind = *behind;
    }
}

void classify(const StatusEntry& e, StatusSummary& s) {
    const char x = e.index, y = e.workingDir;
    // Every X letter other than '.', ' ' and '?' counts as staged, including 'U' and letters the
    // switch does not name.
    if (x != '.' && x != ' ' && x != '?') {
        s.staged.push_back(e.path);
        switch (x) {
            case 'A': s.created.push_back(e.path); break;
            case 'D': s.deleted.push_back(e.path); break;
            case 'R':
            case 'C': s.renamed.push_back(e.path); break;
            case 'M':
                // A path already listed as created is not also counted as modified.
                if (!contains(s.created, e.path)) s.modified.push_back(e.path);
                break;
            case 'U': s.conflicted.push_back(e.path); break;
            default: break;
        }
    }
    if (y != '.' && y != ' ') {
        switch (y) {
            // `addOnce` keeps an "MM" or "AM" path from appearing twice in `modified`. With "AM",
            // the path lands in `created`, `staged` and `modified`.
            case 'M': addOnce(s.modified, e.path); break;
            case 'D': addOnce(s.deleted, e.path); break;
            case 'R':
            case 'C': addOnce(s.renamed, e.path); break;
            case 'U': addOnce(s.conflicted, e.path); break;
            case '?': s.notAdded.push_back(e.path); break;
            default: break;
        }
    }
}

// numstat names a rename "old => new" or "pre{old => new}post"; the new path is what status reports.
std::string numstatPath(std::string_view path) {
    // For example, "src/{a => b}/x.c" becomes "src/" + "b" + "/x.c", which is "src/b/x.c". "old =>
    // new" becomes "new", and text without an arrow is only unquoted.
    const auto open = path.find('{');
    const auto arrow = path.find(" => ");
    if (arrow == std::string_view::npos) return unquoteGitPath(path);
    if (open != std::string_view::npos && open < arrow) {
        const auto close = path.find('}', arrow);
        if (close != std::string_view::npos) {
            std::string out(path.substr(0, open));
            out += path.substr(arrow + 4, close - arrow - 4);
            auto tail = path.substr(close + 1);
            // "{a => }/x" style: an emptied segment leaves a doubled slash.
            if (!out.empty() && out.back() == '/' && !tail.empty() && tail.front() == '/') tail.remove_prefix(1);
            out += tail;
            return unquoteGitPath(out);
        }
    }
    return unquoteGitPath(path.substr(arrow + 4));
}

}  // namespace

StatusSummary parseStatusSummary(std::string_view text) {
    StatusSummary s;
    for (auto line : splitLines(trim(text))) {
        // Each line needs a type character, a space and content. Anything shorter or shaped
        // differently is skipped.
        if (line.size() < 3 || line[1] != ' ') continue;
        const auto rest = line.substr(2);
        std::optional<StatusEntry> entry;
        switch (line[0]) {
            case '#': parseHeader(rest, s); continue;
            // Untracked and ignored paths are not entries, so they never enter `files` or
            // `classify`.
            case '?': s.notAdded.push_back(unquoteGitPath(rest)); continue;
            case '!': s.ignored.push_back(unquoteGitPath(rest)); continue;
            case '1': entry = parseOrdinary(rest); break;
            case '2': entry = parseRename(rest); break;
            case 'u': entry = parseUnmerged(rest); break;
            default: continue;
        }
        // Malformed entries are dropped without being classified or counted.
        if (!entry) continue;
        classify(*entry, s);
        s.files.push_back(std::move(*entry));
    }
    return s;
}

NumstatSummary parseNumstat(std::string_view text) {
    NumstatSummary n;
    for (auto line : splitLines(trim(text))) {
        const auto t1 = line.find('\t');
        if (t1 == std::string_view::npos) continue;
        const auto t2 = line.find('\t', t1 + 1);
        if (t2 == std::string_view::npos) continue;
        const auto added = line.substr(0, t1), removed = line.substr(t1 + 1, t2 - t1 - 1), path = line.substr(t2 + 1);
        if (added.empty() || removed.empty() || path.empty()) continue;
        NumstatFile f;
        f.file = numstatPath(path);
        // Binary files ("-" counts) keep zero lines but still appear in `files` and count toward
        // `changed`.
        if (added == "-" || removed == "-") {
            f.binary = true;
        } else {
            const auto a = decimal(added), r = decimal(removed);
            if (!a || !r) continue;
            f.insertions = *a;
            f.deletions = *r;
        }
        n.insertions += f.insertions;
        n.deletions += f.deletions;
        n.changes += f.insertions + f.deletions;
        n.files.push_back(std::move(f));
    }
    // Every listed file counts here, binary ones included.
    n.changed = static_cast<std::int64_t>(n.files.size());
    return n;
}

std::optional<std::string> displayBranch(const BranchInfo& branch) {
    // A missing head is also shown as no branch.
    if (!branch.head || *branch.head == "(detached)" || *branch.head == "(initial)") return std::nullopt;
    return branch.head;
}

GitStatus buildGitStatus(const StatusSummary& status, const NumstatSummary& unstaged, const NumstatSummary& staged,
                         std::int64_t nowMs) {
    GitStatus g;
    g.branch = displayBranch(status.branch);
    // Ignored paths do not make the tree dirty. Any entry or untracked path does.
    g.isDirty = !status.files.empty() || !status.notAdded.empty();
    g.modifiedCount = static_cast<std::int64_t>(status.modified.size());
    g.untrackedCount = static_cast<std::int64_t>(status.notAdded.size());
    g.stagedCount = static_cast<std::int64_t>(status.staged.size());
    g.stagedLinesAdded = staged.insertions;
    g.stagedLinesRemoved = staged.deletions;
    g.unstagedLinesAdded = unstaged.insertions;
    g.unstagedLinesRemoved = unstaged.deletions;
    g.linesAdded = g.stagedLinesAdded + g.unstagedLinesAdded;
    g.linesRemoved = g.stagedLinesRemoved + g.unstagedLinesRemoved;
    g.linesChanged = g.linesAdded + g.linesRemoved;
    g.lastUpdatedAt = nowMs;
    g.upstreamBranch = status.branch.upstream;
    // Ahead and behind are set only with an upstream. A missing "branch.ab" line then gives 0
    // rather than leaving them absent.
    if (g.upstreamBranch) {
        g.aheadCount = status.branch.ahead.value_or(0);
        g.behindCount = status.branch.behind.value_or(0);
    }
    g.stashCount = status.stashCount;
    return g;
}

json::object toJson(const GitStatus& g) {
    auto text = [](const std::optional<std::string>& v) { return v ? json::value(*v) : json::value(nullptr); };
    json::object o{{"branch", text(g.branch)},
                   {"isDirty", g.isDirty},
                   {"modifiedCount", g.modifiedCount},
                   {"untrackedCount", g.untrackedCount},
                   {"stagedCount", g.stagedCount},
                   {"stagedLinesAdded", g.stagedLinesAdded},
                   {"stagedLinesRemoved", g.stagedLinesRemoved},
                   {"unstagedLinesAdded", g.unstagedLinesAdded},
                   {"unstagedLinesRemoved", g.unstagedLinesRemoved},
                   {"linesAdded", g.linesAdded},
                   {"linesRemoved", g.linesRemoved},
                   {"linesChanged", g.linesChanged},
                   {"lastUpdatedAt", g.lastUpdatedAt},
                   {"upstreamBranch", text(g.upstreamBranch)}};
    // Absent counts are left out of the JSON, while `branch` and `upstreamBranch` are written as
    // null.
    if (g.aheadCount) o["aheadCount"] = *g.aheadCount;
    if (g.behindCount) o["behindCount"] = *g.behindCount;
    if (g.stashCount) o["stashCount"] = *g.stashCount;
    return o;
}

namespace {

const char* statusName(char letter) {
    switch (letter) {
        case 'A': return "added";
        case 'D': return "deleted";
        case 'R':
        case 'C': return "renamed";
        case '?': return "untracked";
        // Every other letter, such as 'M' or 'U', is reported as "modified".
        default: return "modified";
    }
}

ChangedFile makeChangedFile(const std::string& fullPath, const char* status, bool staged) {
    ChangedFile f;
    f.fullPath = fullPath;
    const auto slash = fullPath.rfind('/');
    // For example, "a/b/c.txt" gives the file name "c.txt" and the path "a/b". "c.txt" alone gives
    // an empty path.
    f.fileName = slash == std::string::npos ? fullPath : fullPath.substr(slash + 1);
    f.filePath = slash == std::string::npos ? std::string() : fullPath.substr(0, slash);
    f.status = status;
    f.isStaged = staged;
    return f;
}

using LineCounts = std::map<std::string, NumstatFile, std::less<>>;

LineCounts countsByPath(std::string_view numstat) {
    LineCounts map;
    // If a path appears twice, the later line overwrites the earlier one.
    for (auto& f : parseNumstat(numstat).files) map[f.file] = f;
    return map;
}

void applyCounts(ChangedFile& f, const LineCounts& counts) {
    // A file with no numstat line keeps zero counts. Matching is by exact full path.
    if (auto it = counts.find(f.fullPath); it != counts.end()) {
        f.linesAdded = it->second.insertions;
        f.linesRemoved = it->second.deletions;
    }
}

}  // namespace

ChangedFiles buildChangedFiles(std::string_view statusText, std::string_view combinedNumstat) {
    static constexpr std::string_view kMarker = "---STAGED---";
    // With no marker, `substr(0, npos)` takes the whole text as unstaged and the staged counts
    // stay empty.
    const auto marker = combinedNumstat.find(kMarker);
    const auto unstagedCounts = countsByPath(combinedNumstat.substr(0, marker));
    const auto stagedCounts =
        countsByPath(marker == std::string_view::npos ? std::string_view() : combinedNumstat.substr(marker + kMarker.size()));

    const auto status = parseStatusSummary(statusText);
    ChangedFiles out;
    for (const auto& e : status.files) {
        // One entry can yield both a staged and an unstaged file, as "MM" does, each with its own
        // counts.
        if (e.index != ' ' && e.index != '.' && e.index != '?') {
            auto f = makeChangedFile(e.path, statusName(e.index), true);
            applyCounts(f, stagedCounts);
            f.oldPath = e.from;
            out.stagedFiles.push_back(std::move(f));
        }
        if (e.workingDir != ' ' && e.workingDir != '.') {
            auto f = makeChangedFile(e.path, statusName(e.workingDir), false);
            applyCounts(f, unstagedCounts);
            f.oldPath = e.from;
            out.unstagedFiles.push_back(std::move(f));
        }
    }
    for (const auto& path : status.notAdded) {
        // Untracked paths ending in "/" are directories and are skipped.
        if (!path.empty() && path.back() == '/') continue;
        // Untracked files get no line counts, because numstat does not list them.
        out.unstagedFiles.push_back(makeChangedFile(path, "untracked", false));
    }
    out.branch = displayBranch(status.branch);
    out.totalStaged = static_cast<std::int64_t>(out.stagedFiles.size());
    out.totalUnstaged = static_cast<std::int64_t>(out.unstagedFiles.size());
    return out;
}

json::object toJson(const ChangedFiles& files) {
    auto list = [](const std::vector<ChangedFile>& items) {
        json::array a;
        for (const auto& f : items) {
            json::object o{{"fileName", f.fileName},     {"filePath", f.filePath},     {"fullPath", f.fullPath},
                           {"status", f.status},         {"isStaged", f.isStaged},     {"linesAdded", f.linesAdded},
                           {"linesRemoved", f.linesRemoved}};
            // `oldPath` is written only for renames and copies.
            if (f.oldPath) o["oldPath"] = *f.oldPath;
            a.push_back(std::move(o));
        }
        return a;
    };
    return json::object{{"stagedFiles", list(files.stagedFiles)},
                        {"unstagedFiles", list(files.unstagedFiles)},
                        {"branch", files.branch ? json::value(*files.branch) : json::value(nullptr)},
                        {"totalStaged", files.totalStaged},
                        {"totalUnstaged", files.totalUnstaged}};
}

}  // namespace quorvel::git
