// Parsers of git's porcelain v2 status and numstat output, and what is built from them.
#include "git/git_status.hpp"

#include <gtest/gtest.h>

using namespace quorvel::git;

namespace {

// Forty hex characters, the length of a full SHA-1 object name, used for every hash field of the
// status lines built below.
const char* const kHash = "0123456789abcdef0123456789abcdef01234567";

// Builds a porcelain v2 ordinary-change record: "1", the XY status pair, the submodule field,
// three file modes, two hashes and the path.
std::string ordinary(const std::string& xy, const std::string& path) {
    return "1 " + xy + " N... 100644 100644 100644 " + kHash + " " + kHash + " " + path;
}

}  // namespace

// The branch header rules: ahead and behind counts appear only with an upstream, and an upstream
// without a branch.ab line gives 0 and 0. A detached or initial head gives no branch name. An ab
// line without its + and - signs, and a non-numeric stash count, are dropped.
TEST(GitStatusParse, BranchHeaders) {
    struct Case {
        std::string text;
        std::optional<std::string> branch, upstream;
        std::optional<std::int64_t> ahead, behind, stash;
    };
    const Case cases[] = {
        {"# branch.oid abc\n# branch.head main\n# branch.upstream origin/main\n# branch.ab +3 -1\n# stash 2\n",
         "main", "origin/main", 3, 1, 2},
        // Without an upstream the counts are absent, even when git printed them.
        {"# branch.head main\n# branch.ab +3 -1\n", "main", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        // An upstream with no ab line: 0 and 0.
        {"# branch.head main\n# branch.upstream origin/main\n", "main", "origin/main", 0, 0, std::nullopt},
        {"# branch.oid abc\n# branch.head (detached)\n", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"# branch.oid (initial)\n# branch.head (initial)\n", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        // Malformed counts are skipped, not guessed.
        {"# branch.head dev\n# branch.upstream o/dev\n# branch.ab 3 1\n# stash x\n", "dev", "o/dev", 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        // buildGitStatus gets empty numstats and the timestamp 42. With no file entries, the
        // status is never dirty.
        const auto g = buildGitStatus(parseStatusSummary(c.text), {}, {}, 42);
        EXPECT_EQ(g.branch, c.branch) << c.text;
        EXPECT_EQ(g.upstreamBranch, c.upstream) << c.text;
        EXPECT_EQ(g.aheadCount, c.ahead) << c.text;
        EXPECT_EQ(g.behindCount, c.behind) << c.text;
        EXPECT_EQ(g.stashCount, c.stash) << c.text;
        EXPECT_EQ(g.lastUpdatedAt, 42);
        EXPECT_FALSE(g.isDirty);
    }
}

TEST(GitStatusParse, EntriesAreClassified) {
    // The text mixes every record kind: "1" ordinary, "2" rename with its score and a tab before
    // the old path, "u" unmerged with four modes and three hashes, "?" untracked and "!" ignored.
    // It ends with two malformed lines that must be dropped.
    const std::string text = "# branch.head main\n" + ordinary("M.", "staged.txt") + "\n" + ordinary(".M", "work.txt") +
                             "\n" + ordinary("MM", "both.txt") + "\n" + ordinary("A.", "new.txt") + "\n" +
                             ordinary("AM", "new-then-edited.txt") + "\n" + ordinary(".D", "gone.txt") + "\n" +
                             "2 R. N... 100644 100644 100644 " + kHash + " " + kHash + " R100 new name.txt\told name.txt\n" +
                             "u UU N... 100644 100644 100644 100644 " + kHash + " " + kHash + " " + kHash + " conflict.txt\n" +
                             "? untracked file.txt\n? build/\n! ignored.log\n" + ordinary("M.", "dir with space/ü é.txt") +
                             "\n" + "1 XX bad line\nnonsense\n";
    const auto s = parseStatusSummary(text);
    // Nine entries: seven "1" lines, the rename and the unmerged entry. The "?" and "!" lines and
    // the "1 XX" line are not counted among them.
    ASSERT_EQ(s.files.size(), 9u);
    using V = std::vector<std::string>;
    // A path is staged when its X letter is not '.', which includes the rename and the conflict.
    // It is modified when either letter is M, so "M." files appear in both lists.
    EXPECT_EQ(s.staged, (V{"staged.txt", "both.txt", "new.txt", "new-then-edited.txt", "new name.txt", "conflict.txt",
                           "dir with space/ü é.txt"}));
    EXPECT_EQ(s.modified, (V{"staged.txt", "work.txt", "both.txt", "new-then-edited.txt", "dir with space/ü é.txt"}));
    EXPECT_EQ(s.created, (V{"new.txt", "new-then-edited.txt"}));
    EXPECT_EQ(s.deleted, (V{"gone.txt"}));
    EXPECT_EQ(s.renamed, (V{"new name.txt"}));
    EXPECT_EQ(s.conflicted, (V{"conflict.txt"}));
    EXPECT_EQ(s.notAdded, (V{"untracked file.txt", "build/"}));
    EXPECT_EQ(s.ignored, (V{"ignored.log"}));
    // files keeps input order, so index 6 is the rename and index 7 the unmerged entry.
    const auto& rename = s.files[6];
    EXPECT_EQ(rename.path, "new name.txt");
    EXPECT_EQ(rename.from, "old name.txt");
    EXPECT_EQ(rename.renameScore, 100);
    EXPECT_EQ(s.files[7].modeHead, "100644");
    EXPECT_EQ(s.files[7].hashIndex, kHash);

    // The counts come from the lists above: modified 5, untracked 2 (build/ included) and staged
    // 7.
    const auto g = buildGitStatus(s, {}, {}, 1);
    EXPECT_TRUE(g.isDirty);
    EXPECT_EQ(g.modifiedCount, 5);
    EXPECT_EQ(g.untrackedCount, 2);
    EXPECT_EQ(g.stagedCount, 7);
}

TEST(GitStatusParse, QuotedPathsAreUnquoted) {
    // Git quotes names with control characters, quotes and backslashes even with core.quotePath off,
    // and every byte above 0x7f with it on.
    const auto s = parseStatusSummary(ordinary(".M", R"("tab\there \"q\" back\\slash.txt")") + "\n" +
                                      ordinary(".M", R"("\303\274ber.txt")") + "\n? \"new\\nline\"\n");
    ASSERT_EQ(s.files.size(), 2u);
    EXPECT_EQ(s.files[0].path, "tab\there \"q\" back\\slash.txt");
    EXPECT_EQ(s.files[1].path, "über.txt");
    EXPECT_EQ(s.notAdded, std::vector<std::string>{"new\nline"});
}

TEST(GitNumstat, CountsBinaryAndRenames) {
    // Each line holds insertions, deletions and a path, separated by tabs. "-" marks a binary file
    // counted as 0. Both "old => new" and "{old => new}" resolve to the new path. Lines with an
    // empty or non-numeric count, or no path, are dropped, leaving five files: 14 insertions
    // (10+0+3+0+1) and 3 deletions.
    const auto n = parseNumstat(
        "10\t2\tsrc/a.ts\n-\t-\timage.png\n3\t0\tdir with space/ü.txt\n0\t0\told.txt => new.txt\n"
        "1\t1\tsrc/{old => new}/x.ts\n\t1\tempty-field\nx\t1\tnot-a-number\n5\t5\n");
    ASSERT_EQ(n.files.size(), 5u);
    EXPECT_TRUE(n.files[1].binary);
    EXPECT_EQ(n.files[1].insertions, 0);
    EXPECT_EQ(n.files[2].file, "dir with space/ü.txt");
    EXPECT_EQ(n.files[3].file, "new.txt");
    EXPECT_EQ(n.files[4].file, "src/new/x.ts");
    EXPECT_EQ(n.insertions, 14);
    EXPECT_EQ(n.deletions, 3);
    EXPECT_EQ(n.changes, 17);
    EXPECT_EQ(n.changed, 5);

    // The second argument is the unstaged numstat and the third the staged one. So 14 + 4 = 18
    // lines added, 3 + 1 = 4 removed, and 22 changed.
    const auto g = buildGitStatus(parseStatusSummary(ordinary(".M", "src/a.ts")), n, parseNumstat("4\t1\tb\n"), 7);
    EXPECT_EQ(g.unstagedLinesAdded, 14);
    EXPECT_EQ(g.stagedLinesAdded, 4);
    EXPECT_EQ(g.linesAdded, 18);
    EXPECT_EQ(g.linesRemoved, 4);
    EXPECT_EQ(g.linesChanged, 22);
}

// In the JSON, upstreamBranch is written as null when absent, while absent counts are left out
// entirely. Zero counts are written.
TEST(GitStatusJson, AbsentFieldsAreLeftOut) {
    GitStatus g;
    g.branch = "main";
    g.lastUpdatedAt = 5;
    auto o = toJson(g);
    EXPECT_EQ(o.at("branch"), "main");
    EXPECT_TRUE(o.at("upstreamBranch").is_null());
    EXPECT_FALSE(o.contains("aheadCount"));
    EXPECT_FALSE(o.contains("stashCount"));
    g.upstreamBranch = "o/main";
    g.aheadCount = 1;
    g.behindCount = 0;
    g.stashCount = 0;
    o = toJson(g);
    EXPECT_EQ(o.at("aheadCount"), 1);
    EXPECT_EQ(o.at("stashCount"), 0);
}

TEST(ChangedFiles, StagedUnstagedAndUntracked) {
    const std::string status = "# branch.head (detached)\n" + ordinary("MM", "src/both.ts") + "\n" +
                               "2 R. N... 100644 100644 100644 " + kHash + " " + kHash +
                               " R95 lib/new.ts\tlib/old.ts\n" + ordinary("A.", "added.txt") + "\n" +
                               ordinary(".D", "gone.txt") + "\n? notes/todo.md\n? build/\n";
    // The numstat text is split at the ---STAGED--- line: lines before it belong to unstaged files
    // and lines after it to staged ones. Each file takes its line counts from its own section.
    const std::string numstat = "2\t1\tsrc/both.ts\n0\t3\tgone.txt\n---STAGED---\n5\t0\tsrc/both.ts\n1\t1\tlib/{old.ts => new.ts}\n"
                                "7\t0\tadded.txt\n";
    const auto f = buildChangedFiles(status, numstat);
    // A detached head gives no branch.
    EXPECT_EQ(f.branch, std::nullopt);
    ASSERT_EQ(f.totalStaged, 3);
    ASSERT_EQ(f.totalUnstaged, 3);
    const auto& both = f.stagedFiles[0];
    EXPECT_EQ(both.fileName, "both.ts");
    EXPECT_EQ(both.filePath, "src");
    EXPECT_EQ(both.status, "modified");
    EXPECT_EQ(both.linesAdded, 5);
    EXPECT_TRUE(both.isStaged);
    const auto& renamed = f.stagedFiles[1];
    EXPECT_EQ(renamed.status, "renamed");
    EXPECT_EQ(renamed.fullPath, "lib/new.ts");
    EXPECT_EQ(renamed.oldPath, "lib/old.ts");
    EXPECT_EQ(renamed.linesAdded, 1);
    EXPECT_EQ(f.stagedFiles[2].status, "added");
    EXPECT_EQ(f.stagedFiles[2].filePath, "");
    EXPECT_EQ(f.unstagedFiles[0].fullPath, "src/both.ts");
    EXPECT_EQ(f.unstagedFiles[0].linesAdded, 2);
    EXPECT_FALSE(f.unstagedFiles[0].isStaged);
    EXPECT_EQ(f.unstagedFiles[1].status, "deleted");
    EXPECT_EQ(f.unstagedFiles[1].linesRemoved, 3);
    EXPECT_EQ(f.unstagedFiles[2].status, "untracked");
    EXPECT_EQ(f.unstagedFiles[2].fileName, "todo.md");  // "build/" is not listed
    EXPECT_EQ(toJson(f).at("stagedFiles").as_array()[1].at("oldPath"), "lib/old.ts");
}
