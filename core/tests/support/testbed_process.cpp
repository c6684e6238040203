/*
 * Runs the testbed relay and machine simulator as child processes and reads what they print.
 * ChildProcess forks the child with its standard output on a pipe, and a reader thread splits that
 * output into lines under a mutex; waitForLine blocks on a condition variable until a line
 * matches, the output ends or a deadline passes. TestRelay and TestMachine each make a private
 * temporary folder, start node in the testbed folder and parse the printed lines to learn URLs,
 * the machine id and the sandbox. Their destructors stop the child before removing the folder.
 */
#include "support/testbed_process.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quorvel::test {

namespace fs = std::filesystem;

namespace {

// mkdtemp replaces the trailing XXXXXX in the buffer itself, so the returned string is the path of
// the folder it created; a failure throws instead of returning a path.
std::string makeTempDir(const char* prefix) {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// Compares only the first prefix.size() characters, so a string shorter than the prefix never
// matches.
bool startsWith(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::string cwd, std::map<std::string, std::string> env,
                           std::string stderrPath) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the exec'd program; in the child, dup2 copies the
    // write end onto descriptor 1, and that copy does not carry the flag, so it survives exec as
    // standard output.
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // The parent's pid is taken before fork so the child can tell whether it has already been
    // reparented.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // The death signal is armed only after fork; if the parent died before this call, getppid
        // no longer equals the saved pid and the child leaves at once.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        dup2(out[1], 1);
        // When the log file cannot be opened, standard error stays the one inherited from the test
        // binary.
        int err = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) dup2(err, 2);
        // Exit codes 126 for a bad working folder and 127 for a failed exec keep these cases apart
        // from the program's own exit codes.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        for (auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    // The parent must close its write end, or read would never return 0 after the child exits and
    // the reader thread would never finish.
    close(out[1]);
    outFd_ = out[0];
    reader_ = std::thread([this] {
        std::string line;
        char buffer[4096];
        for (;;) {
            // EINTR is retried; end of file or any other error ends the loop. Text after the last
            // newline stays in `line` across reads, so lines_ only gets complete lines while the
            // child runs.
            ssize_t n = read(outFd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::lock_guard lock(mutex_);
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] == '\n') {
                    lines_.push_back(std::move(line));
                    line.clear();
                } else {
                    line += buffer[i];
                }
            }
            changed_.notify_all();
        }
        // At end of output, unterminated trailing text becomes the last line, and ended_ wakes any
        // waiter so it stops waiting.
        std::lock_guard lock(mutex_);
        if (!line.empty()) lines_.push_back(std::move(line));
        ended_ = true;
        changed_.notify_all();
    });
}

// Stopping the child first closes its end of the pipe, which lets the reader's read return so join
// can finish; the descriptor is closed only after the thread no longer uses it.
ChildProcess::~ChildProcess() {
    terminate();
    if (reader_.joinable()) reader_.join();
    if (outFd_ >= 0) close(outFd_);
}

// pid_ becomes -1 once the child is reaped, so later calls, including the one in the destructor,
// do nothing.
void ChildProcess::terminate() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // A stuck child must not hang the tests: escalate after five seconds.
    for (int i = 0; i < 500; ++i) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        usleep(10'000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::optional<std::string> ChildProcess::waitForLine(const std::function<bool(const std::string&)>& match,
                                                     std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    std::size_t checked = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (; checked < lines_.size(); ++checked)
            if (match(lines_[checked])) return lines_[checked];
        if (ended_) return std::nullopt;
        // After a timeout, lines that arrived just before the deadline are still scanned once
        // before giving up.
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && checked == lines_.size())
            return std::nullopt;
    }
}

std::vector<std::string> ChildProcess::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

// QUORVEL_REPO_ROOT comes from the build. The tsx check matters because every child is started
// with `node --import tsx`.
std::string testbedDir() {
    const fs::path dir = fs::path(QUORVEL_REPO_ROOT) / "testbed";
    if (!fs::exists(dir / "node_modules" / "tsx"))
        throw std::runtime_error("testbed not installed: run npm ci in " + dir.string());
    return dir.string();
}

TestRelay::TestRelay() : TestRelay(Options{}) {}

// The relay gets port 0 for both listeners, so the system picks free ports and the real URLs are
// read from its output. Since waitForLine scans from the start, the two startup lines may appear
// in either order.
TestRelay::TestRelay(Options options) : dir_(makeTempDir("quorvel-relay-")) {
    dbPath_ = options.dbPath.empty() ? (fs::path(dir_) / "relay.sqlite").string() : options.dbPath;
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"node", "--import", "tsx", "relay/main.ts", "--port", "0", "--admin-port", "0",
                                 "--db", dbPath_, "--quiet"},
        testbedDir(), std::map<std::string, std::string>{}, (fs::path(dir_) / "relay.log").string());
    auto listening = process_->waitForLine([](const std::string& l) { return startsWith(l, "relay listening on "); });
    auto admin = process_->waitForLine([](const std::string& l) { return startsWith(l, "admin endpoint on "); });
    if (!listening || !admin) throw std::runtime_error("the testbed relay did not start (see " + dir_ + "/relay.log)");
    url_ = listening->substr(std::string_view("relay listening on ").size());
    adminUrl_ = admin->substr(std::string_view("admin endpoint on ").size());
}

// The child is stopped before its folder is removed; the error_code overload keeps a failed
// removal from throwing in the destructor.
TestRelay::~TestRelay() {
    process_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

// The secret goes into the environment, optional flags are added only when set, extraArgs come
// last, and the sandbox folder exists before the child starts.
TestMachine::TestMachine(Options options) : dir_(makeTempDir("quorvel-machine-")) {
    stderrPath_ = (fs::path(dir_) / "machine.log").string();
    std::vector<std::string> argv{"node", "--import", "tsx", "machine/main.ts", "--relay", options.relayUrl,
                                  "--sandbox", (fs::path(dir_) / "sandbox").string()};
    std::map<std::string, std::string> env;
    // The secret travels in the environment, not on a command line others can read.
    if (!options.secret.empty()) env["QUORVEL_SECRET"] = options.secret;
    if (!options.link.empty()) argv.insert(argv.end(), {"--link", options.link});
    if (!options.scenario.empty()) argv.insert(argv.end(), {"--scenario", options.scenario});
    if (options.seed) argv.insert(argv.end(), {"--seed", std::to_string(*options.seed)});
    if (options.paceMs) argv.insert(argv.end(), {"--pace", std::to_string(*options.paceMs)});
    if (!options.machineId.empty()) argv.insert(argv.end(), {"--machine-id", options.machineId});
    if (options.autoPermissions) argv.push_back("--auto-permissions");
    argv.insert(argv.end(), options.extraArgs.begin(), options.extraArgs.end());
    fs::create_directories(fs::path(dir_) / "sandbox");
    process_ = std::make_unique<ChildProcess>(std::move(argv), testbedDir(), std::move(env), stderrPath_);
}

TestMachine::~TestMachine() {
    process_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string TestMachine::terminalLink(std::chrono::milliseconds limit) {
    auto line = process_->waitForLine(
        [](const std::string& l) { return l.find("quorvel://terminal?") != std::string::npos; }, limit);
    if (!line) throw std::runtime_error("the simulator printed no terminal link (see " + stderrPath_ + ")");
    auto at = line->find("quorvel://terminal?");
    auto end = line->find_first_of(" \t", at);
    return line->substr(at, end == std::string::npos ? std::string::npos : end - at);
}

void TestMachine::waitOnline(std::chrono::milliseconds limit) {
    auto line = process_->waitForLine([](const std::string& l) { return startsWith(l, "machine "); }, limit);
    if (!line) throw std::runtime_error("the simulator did not come online (see " + stderrPath_ + ")");
    // "machine <id> online, sandbox <dir>"
    const std::string_view rest = std::string_view(*line).substr(8);
    const auto space = rest.find(' ');
    machineId_ = std::string(rest.substr(0, space));
    const auto sandboxAt = rest.find("sandbox ");
    if (sandboxAt != std::string_view::npos) sandbox_ = std::string(rest.substr(sandboxAt + 8));
}

// Reads the whole log and keeps its last `bytes` bytes, or all of it when the log is shorter.
std::string TestMachine::logTail(std::size_t bytes) const {
    std::ifstream in(stderrPath_, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

std::optional<std::string> TestMachine::waitScenarioDone(std::chrono::milliseconds limit) {
    // Any line beginning with "scenario " ends the wait, and the first such line since start is
    // returned.
    return process_->waitForLine([](const std::string& l) { return startsWith(l, "scenario "); }, limit);
}

}  // namespace quorvel::test
