// The remote operations, git status and files against the testbed: the real
// relay and the machine simulator, whose session processes answer every
// method against a sandbox holding a real git repository.
#include "sync/rpc_encryption.hpp"
#include "git/file_search.hpp"
#include "git/git_commands.hpp"
#include "git/git_status_sync.hpp"
#include "encoding/text_lines.hpp"
#include "net/api_socket.hpp"
#include "net/loop.hpp"
#include "ops/machine_utils.hpp"
#include "ops/remote_ops.hpp"
#include "support/command_output.hpp"
#include "support/testbed_account.hpp"
#include "support/testbed_process.hpp"
#include "temp_dir.hpp"
#include "test_credentials.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace quorvel;
using namespace quorvel::test;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// kLong is the upper bound for every wait on the testbed, from start-up to each awaited operation.
constexpr auto kLong = std::chrono::seconds(30);

// A small world: one repository, a session to run git in (data key), an ended
// legacy one, one waiting for a permission answer and one to abort.
const char* const kScenario = R"({
  "name": "ops", "seed": 3, "paceMs": 0,
  "projects": [{ "name": "repo", "files": {
    "README.md": "# repo\n\nA repository for remote operations.\n",
    "src/greet.ts": "export function greet(name: string): string {\n  const text = `Hello, ${name}`;\n  return text;\n}\n",
    "old.txt": "old\n" } }],
  "sessions": [
    { "key": "git", "project": "repo", "name": "Git work", "agent": "claude", "variant": "dataKey", "end": "stay",
      "steps": [{ "user": "Look around." }] },
    { "key": "legacy", "project": "repo", "name": "Legacy", "agent": "claude", "variant": "legacy", "end": "ready",
      "steps": [{ "user": "Hello." }] },
    { "key": "perm", "project": "repo", "name": "Asks", "agent": "claude", "end": "stay",
      "steps": [{ "user": "Run the tests." }, { "turn": { "tools": [
        { "name": "Bash", "input": { "command": "npm test" }, "result": "ok", "permission": "ask" }], "final": "Done." } }] },
    { "key": "abort", "project": "repo", "name": "Stop me", "agent": "claude", "end": "stay",
      "steps": [{ "user": "Edit it." }, { "turn": { "tools": [
        { "name": "Edit", "input": { "file_path": "README.md", "old_string": "a", "new_string": "b" }, "result": "ok",
          "permission": "ask" }], "final": "Done." } }] }
  ]
})";

// What git itself prints in `dir`, run here rather than through the machine.
std::string gitHere(const std::string& dir, const std::string& args) {
    // The sandbox lives on this host's filesystem, so git can be run here directly on the same
    // repository to give the reference figures. The folder is shell-quoted, and stderr is dropped
    // so only stdout is compared.
    return commandOutput("git -C " + encoding::shellQuote(dir) + " " + args + " 2>/dev/null");
}

// Insertions and deletions of a `git diff --shortstat` line.
std::pair<std::int64_t, std::int64_t> shortstat(const std::string& line) {
    // Example: for " 2 files changed, 5 insertions(+), 1 deletion(-)", the search for " insertion"
    // finds the ", " before "5" and parses 5. A part git leaves out gives 0, and both singular and
    // plural forms match.
    auto number = [&](const char* word) -> std::int64_t {
        const auto at = line.find(word);
        if (at == std::string::npos) return 0;
        auto start = line.rfind(", ", at);
        return std::stoll(line.substr(start + 2, at - start - 2));
    };
    return {number(" insertion"), number(" deletion")};
}

// Used to count the paths git prints, one per line.
std::int64_t lineCount(const std::string& text) { return static_cast<std::int64_t>(encoding::splitLines(text).size()); }

// Members are destroyed in reverse order. The socket and account go before `io`, and the machine
// stops before the relay and the temporary folder it uses.
struct World {
    TempDir dir;
    TestRelay relay;
    std::unique_ptr<TestMachine> machine;
    boost::asio::io_context io;
    std::unique_ptr<TestbedAccount> account;
    std::unique_ptr<net::ApiSocket> socket;
    std::map<std::string, std::string> sessionIds;  // by name
    std::string machineId, repo;

    // The order matters: the machine must be online before the account lists sessions, and all
    // four scenario sessions must be visible by name before the socket connects. The EXPECTs
    // record a failed start without throwing, so SetUp can report it for each test.
    World() {
        const auto scenario = dir.path() + "/ops.json";
        std::ofstream(scenario) << kScenario;
        TestMachine::Options options;
        options.relayUrl = relay.url();
        options.secret = kSecret;
        options.scenario = scenario;
        machine = std::make_unique<TestMachine>(options);
        machine->waitOnline();
        machineId = machine->machineId();
        repo = machine->sandbox() + "/projects/repo";
        account = std::make_unique<TestbedAccount>(io, relay.url(), kSecret);
        // sessionsByName refills sessionIds on each poll, so when this wait ends the map holds the
        // names that SetUp checks.
        EXPECT_TRUE(runUntil(io, [&] { return sessionsByName().size() == 4; }, kLong));
        account->machines();
        socket = std::make_unique<net::ApiSocket>(io.get_executor());
        // The credentials source always returns the account's token captured at start-up.
        socket->setCredentialsSource([token = account->token()] { return std::optional<std::string>(token); });
        socket->initialize({relay.url(), account->token()}, std::make_shared<sync::AccountRpcEncryption>(account->encryption()));
        EXPECT_TRUE(runUntil(io, [&] { return socket->status() == net::SocketStatus::connected; }, kLong));
    }

    // The map is rebuilt from the server on every call by opening each session's sealed metadata.
    // Sessions without a name are skipped, and a repeated name keeps the last id seen.
    std::map<std::string, std::string>& sessionsByName() {
        sessionIds.clear();
        for (const auto& s : account->sessions()) {
            const std::string id(s.at("id").as_string());
            auto metadata = account->openSealed(id, s.at("metadata").as_string());
            if (const auto* name = metadata.is_object() ? metadata.as_object().if_contains("name") : nullptr)
                sessionIds[std::string(name->as_string())] = id;
        }
        return sessionIds;
    }
    // An empty object means no session with this id is listed, which the delete check later relies
    // on.
    json::object sessionRecord(const std::string& id) {
        for (const auto& s : account->sessions())
            if (s.at("id").as_string() == id) return s.as_object();
        return {};
    }
    // A session with no sealed agent state, or a non-string one, yields null, which the polling
    // helpers treat as not ready.
    json::value agentState(const std::string& id) {
        auto record = sessionRecord(id);
        const auto* sealed = record.if_contains("agentState");
        return sealed && sealed->is_string() ? account->openSealed(id, sealed->as_string()) : json::value(nullptr);
    }
    // When `version` is given it receives the metadata version of the same record that is opened.
    // An unknown machine gives an empty object.
    json::object machineMetadata(std::int64_t* version = nullptr) {
        for (const auto& m : account->machines()) {
            if (m.at("id").as_string() != machineId) continue;
            if (version) *version = m.at("metadataVersion").to_number<std::int64_t>();
            return account->openSealed(machineId, m.at("metadata").as_string(), true).as_object();
        }
        return {};
    }
    template <class T>
    T run(boost::asio::awaitable<T> op) { return await(io, std::move(op), kLong); }
    ops::ShellCommandResult bash(const std::string& sessionId, const std::string& command) {
        // Commands run through the session in the repository folder, so file changes land in the
        // sandbox repository that gitHere inspects.
        return run(ops::sessionBash(*socket, sessionId, {command, repo, 10000}));
    }
};

// One World is shared by the whole suite, so each test sees what earlier ones did. StopDaemon
// relies on running last, as GoogleTest runs tests in definition order unless shuffling is
// enabled.
class OpsTestbed : public ::testing::Test {
protected:
    static void SetUpTestSuite() { world = new World(); }
    static void TearDownTestSuite() {
        delete world;
        world = nullptr;
    }
    // A scenario that did not start fails each test here instead of at an `at()` on a missing
    // name.
    void SetUp() override { ASSERT_EQ(world->sessionIds.size(), 4u) << "the scenario did not start"; }
    static World* world;
    World& w() { return *world; }
};
World* OpsTestbed::world = nullptr;

}  // namespace

TEST_F(OpsTestbed, GitStatusChangedFilesAndFilesMatchGit) {
    const auto sid = w().sessionIds.at("Git work");
    // Unstaged edit, staged additions (one with a space, one non-ASCII), an
    // untracked file in a non-ASCII folder, a staged rename edited again, a deletion.
    const auto setup = w().bash(sid,
        "printf 'extra 1\\nextra 2\\n' >> README.md && "
        "printf 'a\\nb\\nc\\n' > 'notes with space.md' && git add 'notes with space.md' && "
        "printf 'x\\ny\\n' > 'données.txt' && git add 'données.txt' && "
        "mkdir -p 'ünïcode dir' && printf 'café au lait\\n' > 'ünïcode dir/café.txt' && "
        "git mv src/greet.ts 'src/greet renamed.ts' && "
        "sed -i 's/Hello/Hi/' 'src/greet renamed.ts' && rm old.txt");
    // The statuses checked below depend on this setup having run completely.
    ASSERT_TRUE(setup.succeeded()) << setup.stdErr;

    // The project's refresher, through the session, into the project and the sink.
    git::ProjectManager projects;
    // The session is registered with its machine and repository path, so the refresher knows which
    // project to update.
    projects.applySessions({{sid, w().machineId, w().repo}}, {}, 1);
    std::optional<git::GitStatus> stored;
    // Shell calls go through the socket to the session, and each result reaches the sink, which
    // keeps the last one.
    git::GitStatusSync refresher(
        w().io.get_executor(), projects,
        [&](const std::string& s, const std::string& cwd) { return git::sessionShell(*w().socket, s, cwd); },
        [&](const std::string&, const std::optional<git::GitStatus>& g) { stored = g; });
    // invalidateAndAwait forces a fresh fetch and waits for it, so `stored` is set before the
    // checks.
    w().run(refresher.getSync(sid).invalidateAndAwait());
    ASSERT_TRUE(stored);
    const auto& g = *stored;
    // Each figure is compared with git's own answer on the same folder rather than with fixed
    // numbers.
    const auto unstaged = shortstat(gitHere(w().repo, "diff --shortstat"));
    const auto staged = shortstat(gitHere(w().repo, "diff --cached --shortstat"));
    EXPECT_EQ(g.branch, encoding::trim(gitHere(w().repo, "rev-parse --abbrev-ref HEAD")));
    EXPECT_EQ(g.unstagedLinesAdded, unstaged.first);
    EXPECT_EQ(g.unstagedLinesRemoved, unstaged.second);
    EXPECT_EQ(g.stagedLinesAdded, staged.first);
    EXPECT_EQ(g.stagedLinesRemoved, staged.second);
    EXPECT_EQ(g.stagedCount, lineCount(gitHere(w().repo, "diff --cached --name-only")));
    EXPECT_EQ(g.untrackedCount, lineCount(gitHere(w().repo, "ls-files --others --exclude-standard")));
    EXPECT_EQ(g.modifiedCount, lineCount(gitHere(w().repo, "diff --name-only --diff-filter=M")));
    EXPECT_TRUE(g.isDirty);
    // The sandbox repository has no upstream, so no upstream branch is expected.
    EXPECT_EQ(g.upstreamBranch, std::nullopt);
    // The project manager must hold the same status that the sink received.
    EXPECT_EQ(projects.getSessionProjectGitStatus(sid), stored);
    std::printf("[ figures ] git status: %lld staged, %lld modified, %lld untracked, +%lld/-%lld unstaged, +%lld/-%lld staged\n",
                static_cast<long long>(g.stagedCount), static_cast<long long>(g.modifiedCount),
                static_cast<long long>(g.untrackedCount), static_cast<long long>(g.unstagedLinesAdded),
                static_cast<long long>(g.unstagedLinesRemoved), static_cast<long long>(g.stagedLinesAdded),
                static_cast<long long>(g.stagedLinesRemoved));

    // Changed files: every path readable, line counts per file.
    auto files = w().run(git::fetchChangedFiles(git::sessionShell(*w().socket, sid, w().repo)));
    // The result is optional, and an absent result means the fetch failed.
    ASSERT_TRUE(files);
    struct Row { std::string path, status; std::int64_t added, removed; std::optional<std::string> oldPath; };
    auto rows = [](const std::vector<git::ChangedFile>& list) {
        std::vector<std::string> out;
        for (const auto& f : list)
            out.push_back(f.fullPath + " " + f.status + " +" + std::to_string(f.linesAdded) + " -" +
                          std::to_string(f.linesRemoved) + (f.oldPath ? " from " + *f.oldPath : ""));
        return out;
    };
    // The staged rename counts +0 -0 because only the move is staged. The sed edit appears among
    // the unstaged files as +1 -1, and the untracked file has no line counts.
    EXPECT_EQ(rows(files->stagedFiles), (std::vector<std::string>{"données.txt added +2 -0", "notes with space.md added +3 -0",
                                                                   "src/greet renamed.ts renamed +0 -0 from src/greet.ts"}));
    EXPECT_EQ(rows(files->unstagedFiles),
              (std::vector<std::string>{"README.md modified +2 -0", "old.txt deleted +0 -1",
                                        "src/greet renamed.ts modified +1 -1 from src/greet.ts",
                                        "ünïcode dir/café.txt untracked +0 -0"}));
    EXPECT_EQ(files->branch, "main");
    // The last entry's path is split at its final '/' into the file name and the folder.
    EXPECT_EQ(files->unstagedFiles.back().fileName, "café.txt");
    EXPECT_EQ(files->unstagedFiles.back().filePath, "ünïcode dir");

    // One file: its diff against the index and its text, for non-ASCII and spaced paths.
    auto readFile = [&](std::string p) { return ops::sessionReadFile(*w().socket, sid, std::move(p)); };
    auto shell = git::sessionShell(*w().socket, sid, w().repo);
    auto renamed = w().run(git::loadFile(shell, readFile, "src/greet renamed.ts"));
    EXPECT_FALSE(renamed.binary);
    ASSERT_TRUE(renamed.diff);
    // The diff must carry the edited line, which shows that the renamed, spaced path reached git
    // intact.
    EXPECT_NE(renamed.diff->find("+  const text = `Hi, ${name}`;"), std::string::npos) << *renamed.diff;
    EXPECT_NE(renamed.text->find("`Hi, ${name}`"), std::string::npos);
    auto cafe = w().run(git::loadFile(shell, readFile, "ünïcode dir/café.txt"));
    EXPECT_EQ(cafe.text, "café au lait\n");
    EXPECT_FALSE(cafe.diff);  // untracked: git has no diff for it
    // A file that does not exist yields an error rather than empty text.
    EXPECT_EQ(w().run(git::loadFile(shell, readFile, "missing.txt")).error.has_value(), true);

    // A file named like an option and one full of shell syntax are still one literal path.
    ASSERT_TRUE(w().bash(sid, "printf 'v1\\n' > ./--output=x && printf 'v1\\n' > 'it'\"'\"'s $(x) `y`.txt' && "
                              "git add -- ./--output=x \"it's \\$(x) \\`y\\`.txt\" && git commit -qm files && "
                              "printf 'v2\\n' > ./--output=x && printf 'v2\\n' > \"it's \\$(x) \\`y\\`.txt\"").succeeded());
    // Each name is passed to git and to the file read as one literal path. The diff must show the
    // v2 edit and the text must read "v2\n".
    for (const char* tricky : {"--output=x", "it's $(x) `y`.txt"}) {
        auto loaded = w().run(git::loadFile(shell, readFile, tricky));
        ASSERT_TRUE(loaded.diff) << tricky;
        EXPECT_NE(loaded.diff->find("+v2"), std::string::npos) << tricky;
        EXPECT_EQ(loaded.text, "v2\n") << tricky;
    }
    // Had "--output=x" been taken as an option, git would have written its output to a file named
    // x.
    EXPECT_FALSE(fs::exists(w().repo + "/x"));  // nothing was written by an option

    // File search over the folder's files, non-ASCII names included.
    git::FileSearchCache search(w().io.get_executor(), [&](std::string s) {
        // The search index is built from ripgrep's file listing through the session, following
        // symbolic links.
        return ops::sessionRipgrep(*w().socket, std::move(s), {"--files", "--follow"});
    });
    auto hits = w().run(search.searchFiles(sid, "café", 5));
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits.front().fullPath, "ünïcode dir/café.txt");
    // The first hit for this query must be the spaced, renamed file.
    EXPECT_EQ(w().run(search.searchFiles(sid, "^src/ .ts$", 5)).front().fullPath, "src/greet renamed.ts");
}

TEST_F(OpsTestbed, PermissionAnswerAndAbort) {
    // Polls the session's agent state until some request is pending and returns the first one's
    // key. It returns an empty string if kLong passes, which the ASSERTs below catch.
    auto pendingRequest = [&](const std::string& sid) {
        std::string id;
        runUntil(w().io, [&] {
            auto state = w().agentState(sid);
            const auto* requests = state.is_object() ? state.as_object().if_contains("requests") : nullptr;
            if (!requests || !requests->is_object() || requests->as_object().empty()) return false;
            id = std::string(requests->as_object().begin()->key());
            return true;
        }, kLong);
        return id;
    };
    // Polls until the request id appears under completedRequests and returns that entry. It
    // returns null on time-out, so the at() checks fail.
    auto completed = [&](const std::string& sid, const std::string& id) {
        json::value out;
        runUntil(w().io, [&] {
            auto state = w().agentState(sid);
            const auto* done = state.is_object() ? state.as_object().if_contains("completedRequests") : nullptr;
            if (!done || !done->is_object() || !done->as_object().contains(id)) return false;
            out = done->as_object().at(id);
            return true;
        }, kLong);
        return out;
    };

    const auto asks = w().sessionIds.at("Asks");
    const auto request = pendingRequest(asks);
    ASSERT_FALSE(request.empty());
    // The answer carries the tool rule "Bash(npm test)", which must come back in the completed
    // request.
    w().run(ops::sessionAllow(*w().socket, asks, request, {std::nullopt, std::vector<std::string>{"Bash(npm test)"}, std::nullopt}));
    const auto answer = completed(asks, request);
    EXPECT_EQ(answer.at("status"), "approved");
    EXPECT_EQ(answer.at("allowedTools"), json::parse(R"j(["Bash(npm test)"])j"));

    const auto stop = w().sessionIds.at("Stop me");
    const auto edit = pendingRequest(stop);
    ASSERT_FALSE(edit.empty());
    // Aborting the session cancels the Edit request it is waiting on.
    w().run(ops::sessionAbort(*w().socket, stop));
    const auto aborted = completed(stop, edit);
    EXPECT_EQ(aborted.at("status"), "canceled");
    EXPECT_EQ(aborted.at("reason"), "Aborted by the user");

    // Archiving ends the session's process: its methods are gone afterwards.
    const auto kill = w().run(ops::sessionKill(*w().socket, stop));
    EXPECT_TRUE(kill.success);
    EXPECT_EQ(kill.message, "Session archived");
    ops::ReadFileResult read;
    // The archived session's methods can linger briefly, so the read is retried until it fails.
    // Each try may take up to 45 s, covering the relay's 30 s time-out, within a 60 s overall
    // limit.
    EXPECT_TRUE(runUntil(w().io, [&] {
        // (a call caught by the closing process is answered by the relay's 30 s time-out)
        read = await(w().io, ops::sessionReadFile(*w().socket, stop, "README.md"), std::chrono::seconds(45));
        return !read.success;
    }, std::chrono::seconds(60)));
    EXPECT_EQ(read.error, "RPC call failed");
}

TEST_F(OpsTestbed, SpawnResumeDetectionEnvironmentWorktreeAndDelete) {
    const auto folder = w().machine->sandbox() + "/spawned/new folder";
    // Without permission to create the missing folder, the machine asks for approval and leaves
    // the folder uncreated.
    auto spawn = w().run(ops::machineSpawnNewSession(*w().socket, {w().machineId, folder, false, std::nullopt, std::nullopt}));
    EXPECT_EQ(spawn.type, "requestToApproveDirectoryCreation");
    EXPECT_EQ(spawn.directory, folder);
    EXPECT_FALSE(fs::exists(folder));
    // With creation approved, the session is spawned for Codex with the extra environment FOO.
    spawn = w().run(ops::machineSpawnNewSession(
        *w().socket, {w().machineId, folder, true, "codex", std::map<std::string, std::string>{{"FOO", "bar"}}}));
    ASSERT_EQ(spawn.type, "success") << spawn.errorMessage.value_or("");
    EXPECT_TRUE(fs::is_directory(folder));
    const auto spawned = *spawn.sessionId;
    const auto spawnedMetadata = w().account->openSealed(spawned, w().sessionRecord(spawned).at("metadata").as_string());
    EXPECT_EQ(spawnedMetadata.at("path"), json::value(folder));
    EXPECT_EQ(spawnedMetadata.at("flavor"), "codex");

    // Resume the ended sessions of both envelope variants with the app's stored (opened) records; the
    // machine proves the key sent against the relay's sealed copy.
    for (const char* name : {"Legacy", "Git work"}) {
        const auto id = w().sessionIds.at(name);
        const auto record = w().sessionRecord(id);
        const auto metadata = w().account->openSealed(id, record.at("metadata").as_string());
        const auto dataKey = w().account->dataKeyOf(record);
        // A data-key session is resumed with its own key, and a legacy one with the account's
        // legacy secret.
        const crypto::Key key = dataKey ? *dataKey : w().account->encryption()->getLegacySecret();
        json::object payload{
            {"flavor", "claude"},
            {"providerSessionId", metadata.at("claudeSessionId")},
            {"session",
             {{"id", id},
              {"seq", record.at("seq")},
              {"metadata", metadata},
              {"metadataVersion", record.at("metadataVersion")},
              {"agentState", w().agentState(id)},
              {"agentStateVersion", record.at("agentStateVersion")},
              {"encryptionKey", encoding::encodeBase64(key.bytes())},
              {"encryptionVariant", dataKey ? "dataKey" : "legacy"}}}};
        auto resumed = w().run(ops::machineResumeSession(*w().socket, w().machineId, payload));
        EXPECT_EQ(resumed.type, "success") << name << ": " << resumed.errorMessage.value_or("");
        // A 32-byte key that is not the session's must be refused. The machine compares it against
        // the relay's sealed metadata.
        payload.at("session").as_object()["encryptionKey"] = encoding::encodeBase64(encoding::Bytes(32, 7));
        resumed = w().run(ops::machineResumeSession(*w().socket, w().machineId, payload));
        EXPECT_EQ(resumed.type, "error");
        EXPECT_EQ(resumed.errorMessage, "Session metadata does not decrypt with the given key");
    }

    // The timestamp is the value passed in, 1234.
    const auto cli = w().run(ops::detectCli(*w().socket, w().machineId, 1234));
    EXPECT_EQ(cli.claude, true);
    EXPECT_EQ(cli.codex, true);
    EXPECT_EQ(cli.gemini, true);
    EXPECT_EQ(cli.timestamp, 1234);

    const auto env = w().run(ops::queryEnvironmentVariables(*w().socket, w().machineId, {"HOME", "my_var", "QUORVEL_SURELY_UNSET"}));
    // my_var is dropped for its lower case, HOME is the sandbox, and an unset name maps to
    // nullopt.
    EXPECT_EQ(env, (ops::EnvironmentValues{{"HOME", w().machine->sandbox()}, {"QUORVEL_SURELY_UNSET", std::nullopt}}));

    const auto worktree = w().run(ops::createWorktree(*w().socket, w().machineId, w().repo));
    ASSERT_TRUE(worktree.success) << worktree.error.value_or("");
    // The worktree is created under the repository's .dev/worktree folder, named after its branch.
    EXPECT_EQ(worktree.worktreePath, w().repo + "/.dev/worktree/" + worktree.branchName);
    EXPECT_TRUE(fs::is_directory(worktree.worktreePath));
    EXPECT_NE(gitHere(w().repo, "worktree list").find(worktree.worktreePath), std::string::npos);
    // The sandbox root is not a repository, so the git-dir check stops the operation.
    const auto notRepo = w().run(ops::createWorktree(*w().socket, w().machineId, w().machine->sandbox()));
    EXPECT_FALSE(notRepo.success);
    EXPECT_EQ(notRepo.error, "Not a Git repository");

    EXPECT_TRUE(w().run(ops::sessionDelete(*w().socket, spawned)).success);
    // After deletion the relay no longer lists the session.
    EXPECT_TRUE(w().sessionRecord(spawned).empty());
    // An id that matches no session fails with a non-empty message.
    const auto missing = w().run(ops::sessionDelete(*w().socket, "no such/../id"));
    EXPECT_FALSE(missing.success);
    EXPECT_FALSE(missing.message.value_or("").empty());
}

TEST_F(OpsTestbed, RenameWhileAnotherClientRenames) {
    std::int64_t version = 0;
    auto stored = w().machineMetadata(&version);
    ASSERT_FALSE(stored.empty());
    // The other client renames first and adds a field of its own.
    auto theirs = stored;
    theirs["displayName"] = "Their name";
    theirs["daemonLastKnownStatus"] = "running-elsewhere";
    auto encryption = w().socket->machineEncryption(w().machineId);
    // The update is emitted straight on the socket to act as another client. It succeeds at
    // `version` and leaves the stored version one higher.
    const auto ack = w().run(w().socket->emitWithAck(
        "machine-update-metadata",
        json::object{{"machineId", w().machineId}, {"metadata", encryption->encryptRaw(theirs)}, {"expectedVersion", version}}));
    ASSERT_EQ(ack.at("result"), "success");

    // This client still holds the old version: one conflict, then its name on the server's record.
    auto mine = stored;
    mine["displayName"] = "My name";
    // The first attempt at the stale version conflicts and the retry succeeds, so the version is
    // two above the original: one for the other client and one for this one. This client's name
    // wins, while the other client's added field is kept.
    const auto updated = w().run(ops::machineUpdateMetadata(*w().socket, w().machineId, mine, version));
    EXPECT_EQ(updated.version, version + 2);
    const auto now = w().machineMetadata();
    EXPECT_EQ(now.at("displayName"), "My name");
    EXPECT_EQ(now.at("daemonLastKnownStatus"), "running-elsewhere");
    EXPECT_EQ(updated.metadata, json::value(now));

    try {
        // `mine` is still based on the original version, so with only one attempt the conflict is
        // not retried and the call throws.
        w().run(ops::machineUpdateMetadata(*w().socket, w().machineId, mine, version, 1));
        ADD_FAILURE() << "a stale version with one attempt must fail";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Failed to update after 1 retries due to version conflicts");
    }
}

// Last: the machine goes away.
TEST_F(OpsTestbed, StopDaemon) {
    // The reply text confirms the daemon accepted the stop.
    EXPECT_EQ(w().run(ops::machineStopDaemon(*w().socket, w().machineId)), "Daemon stopped");
    // The daemon reports its shutdown in the machine metadata before it goes away.
    EXPECT_TRUE(runUntil(w().io, [&] { return w().machineMetadata().at("daemonLastKnownStatus") == "shutting-down"; }, kLong));
    // A call that reaches the daemon while it closes is answered by the relay's own 30 s time-out.
    runFor(w().io, std::chrono::milliseconds(500));
    ops::ShellCommandResult after;
    // Calls are retried until one fails. Each may take up to 45 s while the relay times out,
    // within a 60 s overall limit.
    EXPECT_TRUE(runUntil(w().io, [&] {
        after = await(w().io, ops::machineBash(*w().socket, w().machineId, "true", "/"), std::chrono::seconds(45));
        return !after.success;
    }, std::chrono::seconds(60)));
    EXPECT_EQ(after.stdErr, "RPC call failed");
}
