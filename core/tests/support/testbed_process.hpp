// The testbed's relay server and machine simulator as child processes of a
// test: the peer the integration tests talk to, written apart from the core.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::test {

// One child process whose standard output is collected line by line on a
// reader thread (so the child never blocks on a full pipe); standard error goes
// to a log file kept for reading after a failure.
class ChildProcess {
public:
    // Starts `argv` (argv[0] looked up in PATH) in `cwd` with extra environment
    // variables. The child gets SIGTERM when the test binary dies.
    ChildProcess(std::vector<std::string> argv, std::string cwd, std::map<std::string, std::string> env,
                 std::string stderrPath);
    ~ChildProcess();  // SIGTERM, then waits
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The first output line (from the start) for which `match` returns true;
    // nullopt when the process ends or `limit` passes first.
    std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& match,
                                           std::chrono::milliseconds limit = std::chrono::seconds(30));
    std::vector<std::string> lines() const;
    void terminate();  // SIGTERM and wait
    int pid() const { return pid_; }

private:
    int pid_ = -1;
    int outFd_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

// The repository's testbed folder; fails the calling test when its node modules are missing.
std::string testbedDir();

// `node --import tsx testbed/relay/main.ts` on free loopback ports, with its own database.
class TestRelay {
public:
    struct Options {
        std::string dbPath;  // empty: a file in a private temporary folder
    };
    TestRelay();
    explicit TestRelay(Options options);
    ~TestRelay();

    const std::string& url() const { return url_; }            // e.g. http://127.0.0.1:41234
    const std::string& adminUrl() const { return adminUrl_; }  // the fault switches
    const std::string& dbPath() const { return dbPath_; }

private:
    std::string dir_;
    std::string dbPath_;
    std::unique_ptr<ChildProcess> process_;
    std::string url_, adminUrl_;
};

// `node --import tsx testbed/machine/main.ts`: a machine of the account with the
// given secret (or one that asks to be linked as a terminal).
class TestMachine {
public:
    struct Options {
        std::string relayUrl;
        std::string secret;           // base64url account secret; empty with `link`
        std::string link;             // "v1" or "v2": ask to be approved as a terminal
        std::string scenario;         // "smoke", "long", "demo" or a file; empty: none
        std::optional<int> seed;
        std::optional<int> paceMs;
        std::string machineId;
        bool autoPermissions = false;
        std::vector<std::string> extraArgs;
    };
    explicit TestMachine(Options options);
    ~TestMachine();

    // The terminal link it printed (with `link`), e.g. "quorvel://terminal?<key>".
    std::string terminalLink(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Waits until the machine is online; its id and sandbox folder.
    void waitOnline(std::chrono::milliseconds limit = std::chrono::seconds(60));
    const std::string& machineId() const { return machineId_; }
    const std::string& sandbox() const { return sandbox_; }
    // Waits for the "scenario <name>: N sessions, M messages" line; the line.
    std::optional<std::string> waitScenarioDone(std::chrono::milliseconds limit = std::chrono::seconds(120));
    // The end of the simulator's log, for failure messages.
    std::string logTail(std::size_t bytes = 4000) const;
    ChildProcess& process() { return *process_; }
    const std::string& stderrPath() const { return stderrPath_; }

private:
    std::string dir_;
    std::string stderrPath_;
    std::unique_ptr<ChildProcess> process_;
    std::string machineId_, sandbox_;
};

}  // namespace quorvel::test
