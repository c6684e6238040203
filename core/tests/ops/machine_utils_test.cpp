// The machine utilities' parsing and the worktree algorithm against a stand-in shell.
#include "net/loop.hpp"
#include "ops/machine_utils.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::ops;

TEST(CliDetection, ParsesLinesAndFailures) {
    // Trace: each "name:bool" line sets that agent. "nonsense" is skipped, spaces around " gemini
    // : true " are trimmed, and the passed 99 becomes the timestamp.
    auto d = cliDetectionFromResult({true, "claude:true\ncodex:false\nnonsense\n gemini : true \n", "", 0, {}}, 99);
    EXPECT_EQ(d.claude, true);
    EXPECT_EQ(d.codex, false);
    EXPECT_EQ(d.gemini, true);
    EXPECT_EQ(d.timestamp, 99);
    EXPECT_FALSE(d.error);

    d = cliDetectionFromResult({true, "claude:true\n", "", 0, {}}, 5);
    // An agent missing from the output stays unknown rather than false.
    EXPECT_EQ(d.codex, std::nullopt);  // not reported: unknown

    // A non-zero exit counts as failure even with the success flag set. All agents become unknown,
    // the timestamp is 0, and the empty stderr turns into "Unknown error".
    d = cliDetectionFromResult({true, "claude:true\n", "", 1, {}}, 5);  // ran but exited non-zero
    EXPECT_EQ(d.claude, std::nullopt);
    EXPECT_EQ(d.timestamp, 0);
    EXPECT_EQ(d.error, "Detection failed: Unknown error");
    // On failure the stderr text is appended to the "Detection failed: " prefix.
    EXPECT_EQ(cliDetectionFromResult({false, "", "Machine encryption not found for m", -1, {}}, 5).error,
              "Detection failed: Machine encryption not found for m");
}

TEST(EnvironmentQuery, NamesCommandAndValues) {
    for (const char* ok : {"PATH", "_X", "A1_B"}) EXPECT_TRUE(isEnvironmentVariableName(ok)) << ok;
    // Only upper-case ASCII letters, digits and underscores are allowed, with no leading digit.
    // This keeps shell syntax such as "$(id)" out of the generated command.
    for (const char* bad : {"my_var", "1ABC", "", "A-B", "A B", "$(id)", "Ä"}) EXPECT_FALSE(isEnvironmentVariableName(bad)) << bad;

    const std::vector<std::string> names{"PATH", "my_var", "1ABC", "EMPTY", "UNSET"};
    // Invalid names are dropped before the command is built, and each kept name is echoed as
    // NAME=$NAME, joined with &&.
    EXPECT_EQ(environmentQueryCommand(names), R"(echo "PATH=$PATH" && echo "EMPTY=$EMPTY" && echo "UNSET=$UNSET")");
    const auto values = parseEnvironmentOutput("PATH=/bin:/usr/bin\nEMPTY=\nUNSET=\nOTHER=x\nnoequals\n", names);
    // Unrequested lines (OTHER) and lines without '=' are ignored. An empty value reads as unset,
    // so EMPTY and UNSET both give nullopt.
    EXPECT_EQ(values, (EnvironmentValues{{"PATH", "/bin:/usr/bin"}, {"EMPTY", std::nullopt}, {"UNSET", std::nullopt}}));
    // Only the first '=' splits name from value, so the value keeps its own '='.
    EXPECT_EQ(parseEnvironmentOutput("A=b=c\n", {"A"}).at("A"), "b=c");
    // With no valid names there is no command at all.
    EXPECT_TRUE(environmentQueryCommand({"lower"}).empty());
}

TEST(Worktree, NamesAndRetries) {
    // The picker receives the size of each word list and returns an index. Always 0 gives the
    // first words, and n - 1 gives the last.
    EXPECT_EQ(generateWorktreeName([](std::size_t) { return 0; }), "clever-ocean");
    EXPECT_EQ(generateWorktreeName([](std::size_t n) { return n - 1; }), "fresh-desert");

    struct Case {
        std::string name;
        int existing;           // how many of name, name-2, ... exist already
        bool flagLies = false;  // the machine says success for a command that exited non-zero
        bool repository = true;
        WorktreeResult expected;
    };
    // Trace for existing 2: "calm-river" and "calm-river-2" fail and "calm-river-3" is created.
    // With existing 4, attempts 1 to 4 all fail, and the last stderr is returned without a fifth
    // try.
    const Case cases[] = {
        {"calm-river", 0, false, true, {true, "/p/.dev/worktree/calm-river", "calm-river", {}}},
        {"calm-river", 2, false, true, {true, "/p/.dev/worktree/calm-river-3", "calm-river-3", {}}},
        {"calm-river", 4, false, true, {false, "", "", "fatal: a branch named 'calm-river-4' already exists"}},
        {"calm-river", 0, false, false, {false, "", "", "Not a Git repository"}},
        // A failed command is not a created worktree, whatever the flag says.
        {"calm-river", 4, true, true, {false, "", "", "fatal: a branch named 'calm-river-4' already exists"}},
    };
    boost::asio::io_context io;
    for (const auto& c : cases) {
        std::vector<std::string> commands;
        // The scripted shell records every command and checks that each one runs in /p. It answers
        // the git-dir probe first, then fails branch creation for the first `existing` attempts.
        MachineShell shell = [&](std::string command, std::string cwd) -> boost::asio::awaitable<ShellCommandResult> {
            commands.push_back(command);
            EXPECT_EQ(cwd, "/p");
            if (command == "git rev-parse --git-dir")
                co_return c.repository ? ShellCommandResult{true, ".git\n", "", 0, {}}
                                       : ShellCommandResult{false, "", "fatal: not a git repository", 128, {}};
            // The first recorded command is the rev-parse probe, so the worktree attempts are
            // counted from 1.
            const auto n = commands.size() - 1;  // attempt number, from 1
            if (static_cast<int>(n) <= c.existing) {
                // "git worktree add -b " is 20 characters long, so the branch name runs from there
                // to the next space.
                const auto branch = command.substr(std::string("git worktree add -b ").size(),
                                                   command.find(' ', 20) - std::string("git worktree add -b ").size());
                // The exit code is 255 while the success flag follows `flagLies`, so the last case
                // checks that the exit code decides the outcome.
                co_return ShellCommandResult{c.flagLies, "", "fatal: a branch named '" + branch + "' already exists", 255, {}};
            }
            co_return ShellCommandResult{true, "", "Preparing worktree", 0, {}};
        };
        // test::await drives the coroutine on `io` until createWorktree returns.
        const auto r = test::await(io, createWorktree(shell, "/p", c.name));
        EXPECT_EQ(r.success, c.expected.success) << c.existing;
        EXPECT_EQ(r.worktreePath, c.expected.worktreePath);
        EXPECT_EQ(r.branchName, c.expected.branchName);
        EXPECT_EQ(r.error, c.expected.error);
    }
}
