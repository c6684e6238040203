// Projects grouped by machine and folder, and the per-project git status refresher.
#include "git/git_status_sync.hpp"
#include "net/loop.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <set>

using namespace quorvel;
using namespace quorvel::git;

// Sessions are grouped by machine and folder. Of the five, "d" has no machine and "e" no folder,
// so neither joins a project, leaving m1:/p with a and b, and m1:/q with c.
TEST(ProjectManager, GroupsSessionsByMachineAndFolder) {
    ProjectManager pm;
    std::map<std::string, json::value> machines{{"m1", json::object{{"host", "h1"}}}};
    pm.applySessions({{"a", "m1", "/p"}, {"b", "m1", "/p"}, {"c", "m1", "/q"}, {"d", std::nullopt, "/p"}, {"e", "m2", std::nullopt}},
                     machines, 10);
    ASSERT_EQ(pm.getProjects().size(), 2u);
    const auto* p = pm.getProjectForSession("a");
    ASSERT_TRUE(p);
    EXPECT_EQ(p, pm.getProjectForSession("b"));
    EXPECT_EQ(p->key.text(), "m1:/p");
    EXPECT_EQ(pm.getProjectSessions(p->id), (std::vector<std::string>{"a", "b"}));
    // A project's machineMetadata is the value given for its machine in the machines map.
    EXPECT_EQ(p->machineMetadata, machines["m1"]);
    EXPECT_FALSE(pm.getProjectForSession("d"));
    EXPECT_TRUE(pm.getProjectSessions("project_99").empty());

    GitStatus status;
    status.branch = "main";
    status.lastUpdatedAt = 11;
    // The status is set through "b" and read through "a", because both belong to the same project.
    // The update time 20 puts /p ahead of /q.
    pm.updateSessionProjectGitStatus("b", status, 20);
    EXPECT_EQ(pm.getSessionProjectGitStatus("a"), status);
    EXPECT_EQ(pm.getProjects().front()->key.path, "/p");  // newest updatedAt first
    const auto keptId = p->id;

    // "a" moves to /q, "b" disappears: /p's project goes, /q's gains "a".
    pm.applySessions({{"a", "m1", "/q"}, {"c", "m1", "/q"}}, machines, 30);
    ASSERT_EQ(pm.getProjects().size(), 1u);
    EXPECT_FALSE(pm.getProject(keptId));
    EXPECT_EQ(pm.getProjectSessions(pm.getProjectForSession("a")->id), (std::vector<std::string>{"c", "a"}));
    EXPECT_EQ(pm.sessionPlace("a")->path, "/q");
    pm.clear();
    EXPECT_TRUE(pm.getProjects().empty());
}

// Placing sessions one at a time (arrivals, moves, departures, sessions
// without a place) groups them as the whole list does.
TEST(ProjectManager, OneSessionAtATimeGroupsAsTheWholeList) {
    std::map<std::string, json::value> machines{{"m1", json::object{{"host", "h1"}}}};
    // groups reduces a manager to key text and member set, ignoring order. It also checks that
    // metadata exists only for m1, the one machine in the map.
    auto groups = [](const ProjectManager& pm) {
        std::map<std::string, std::set<std::string>> out;
        for (const auto* p : pm.getProjects()) {
            out[p->key.text()].insert(p->sessionIds.begin(), p->sessionIds.end());
            EXPECT_EQ(p->machineMetadata.has_value(), p->key.machineId == "m1");
        }
        return out;
    };
    ProjectManager oneByOne;
    std::map<std::string, SessionPlace> now;
    // Each step places or replaces one session, and nullopt removes "c". After every step, the
    // incremental manager must match one rebuilt from the whole current set.
    const std::vector<std::optional<SessionPlace>> steps{
        SessionPlace{"a", "m1", "/p"}, SessionPlace{"b", "m1", "/p"}, SessionPlace{"c", "m2", "/p"},
        SessionPlace{"a", "m1", "/q"},   // moves: /p keeps b
        SessionPlace{"b", std::nullopt, "/p"},  // loses its machine: /p's project goes
        std::nullopt,                    // c goes
        SessionPlace{"d", "m1", "/q"}, SessionPlace{"b", "m1", "/q"}};
    for (const auto& step : steps) {
        if (step) {
            now[step->sessionId] = *step;
            oneByOne.placeSession(*step, machines, 1);
        } else {
            now.erase("c");
            oneByOne.removeSession("c");
        }
        ProjectManager whole;
        std::vector<SessionPlace> all;
        for (const auto& [id, place] : now) all.push_back(place);
        whole.applySessions(all, machines, 1);
        EXPECT_EQ(groups(oneByOne), groups(whole));
    }
    EXPECT_FALSE(oneByOne.sessionPlace("c"));
    EXPECT_EQ(oneByOne.sessionPlace("b")->path, "/q");
}

namespace {

// A scripted remote shell: answers by command, counts calls.
struct FakeShell {
    // Answers are looked up by exact command text. Any command without an answer fails with exit
    // code -1.
    std::map<std::string, ops::ShellCommandResult> answers;
    std::vector<std::pair<std::string, std::string>> calls;  // session, command

    GitStatusSync::ShellFactory factory() {
        return [this](const std::string& sessionId, const std::string&) {
            // Each shell records the session it was made for, so the test can see which session
            // ran every command.
            return SessionShell([this, sessionId](std::string command, std::int64_t) -> boost::asio::awaitable<ops::ShellCommandResult> {
                calls.emplace_back(sessionId, command);
                auto it = answers.find(command);
                co_return it == answers.end() ? ops::ShellCommandResult{false, "", "Unknown error", -1, "Unknown error"} : it->second;
            });
        };
    }
};

// A successful result with exit code 0 and the given output.
ops::ShellCommandResult ok(std::string out) { return {true, std::move(out), "", 0, std::nullopt}; }

}  // namespace

TEST(GitStatusSync, SharedPerProjectAndAFailedCallKeepsTheStatus) {
    boost::asio::io_context io;
    ProjectManager pm;
    // "lonely" has neither a machine nor a folder, so it belongs to no project.
    pm.applySessions({{"a", "m1", "/p"}, {"b", "m1", "/p"}, {"lonely", std::nullopt, std::nullopt}}, {}, 1);
    FakeShell shell;
    shell.answers[commands::kIsInsideWorkTree] = ok("true\n");
    shell.answers[commands::kStatus] = ok("# branch.head main\n? new.txt\n");
    shell.answers[commands::kUnstagedNumstat] = ok("3\t1\tx.ts\n");
    shell.answers[commands::kStagedNumstat] = ok("");
    std::vector<std::pair<std::string, std::optional<GitStatus>>> stored;
    // The store callback records each session and status pair. The clock always returns 500.
    GitStatusSync sync(io.get_executor(), pm, shell.factory(),
                       [&](const std::string& s, const std::optional<GitStatus>& g) { stored.emplace_back(s, g); },
                       [] { return std::int64_t{500}; });

    // getSync returns one refresher per project, created by the first session that asks. "lonely"
    // has no project and gets a refresher of its own.
    auto* first = &sync.getSync("a");  // "a" creates the project's refresher
    EXPECT_EQ(first, &sync.getSync("b"));
    EXPECT_NE(&sync.getSync("a"), &sync.getSync("lonely"));
    // invalidateAndAwait runs one refresh and waits until it finishes.
    test::await(io, sync.getSync("b").invalidateAndAwait());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].first, "a");  // commands run through the session that created the refresher
    ASSERT_TRUE(stored[0].second);
    EXPECT_EQ(stored[0].second->unstagedLinesAdded, 3);
    EXPECT_EQ(stored[0].second->untrackedCount, 1);
    EXPECT_EQ(pm.getSessionProjectGitStatus("b"), stored[0].second);
    for (auto& [session, command] : shell.calls) EXPECT_EQ(session, "a");

    // The machine cannot be reached: the good status stays, nothing is stored.
    shell.answers.clear();
    test::await(io, sync.getSync("a").invalidateAndAwait());
    EXPECT_EQ(stored.size(), 1u);
    EXPECT_TRUE(pm.getSessionProjectGitStatus("a"));

    // git itself says "not a work tree": null is stored.
    shell.answers[commands::kIsInsideWorkTree] = {false, "", "fatal: not a git repository", 128, std::nullopt};
    test::await(io, sync.getSync("a").invalidateAndAwait());
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_FALSE(stored[1].second);
    EXPECT_FALSE(pm.getSessionProjectGitStatus("a"));

    // The refresher of a session without a folder runs nothing.
    const auto before = shell.calls.size();
    test::await(io, sync.getSync("lonely").invalidateAndAwait());
    EXPECT_EQ(shell.calls.size(), before);

    // Stopping the creator hands the project to the remaining session; the last one removes it.
    sync.stop("a");
    EXPECT_EQ(sync.refresherCount(), 2u);
    shell.answers[commands::kIsInsideWorkTree] = ok("true\n");
    shell.answers[commands::kStatus] = ok("# branch.head main\n");
    shell.answers[commands::kUnstagedNumstat] = ok("");
    shell.answers[commands::kStagedNumstat] = ok("");
    test::await(io, sync.getSync("b").invalidateAndAwait());
    EXPECT_EQ(stored.back().first, "b");
    sync.stop("b");
    // Stopping the last session removes the project's refresher. clearForSession drops lonely's
    // and stores null for it, leaving none.
    sync.clearForSession("lonely");
    EXPECT_EQ(sync.refresherCount(), 0u);
    EXPECT_EQ(stored.back(), (std::pair<std::string, std::optional<GitStatus>>{"lonely", std::nullopt}));
}

TEST(GitStatusSync, InvalidationsDuringARunCollapseIntoOne) {
    boost::asio::io_context io;
    ProjectManager pm;
    pm.applySessions({{"a", "m1", "/p"}}, {}, 1);
    int runs = 0;
    GitStatusSync sync(io.get_executor(), pm,
                       [&](const std::string&, const std::string&) {
                           return SessionShell([&](std::string command, std::int64_t) -> boost::asio::awaitable<ops::ShellCommandResult> {
                               if (command == commands::kIsInsideWorkTree) ++runs;
                               // Each command waits 5 ms, so the later invalidations arrive while
                               // the first run is still in progress.
                               boost::asio::steady_timer t(io, std::chrono::milliseconds(5));
                               co_await t.async_wait(boost::asio::use_awaitable);
                               co_return ops::ShellCommandResult{true, "", "", 0, std::nullopt};
                           });
                       },
                       {});
    // The first invalidation starts a run. The five that come during it collapse into one queued
    // run, so the work-tree check, the first command of each run, is counted twice.
    sync.invalidate("a");
    for (int i = 0; i < 5; ++i) sync.invalidate("a");
    test::await(io, sync.getSync("a").awaitQueue());
    EXPECT_EQ(runs, 2);
}
