// Kill -9 at random moments: a child process (this test binary, in the child
// role below) queues five messages and is killed while it sends them; a second
// child starts on the same device folder with the relay up. Every message the
// first one queued must be on the relay exactly once, and none posted twice.
//
// QUORVEL_OUTBOX_KILL_ROUNDS sets the number of rounds (default 3) and
// QUORVEL_OUTBOX_KILL_SEED the random moments.
#include "support/testbed_process.hpp"
#include "sync/sync_rig.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>
#include <unistd.h>

namespace quorvel::test {
namespace {

namespace asio = boost::asio;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string selfPath() {
    std::string path(4096, '\0');
    const auto n = ::readlink("/proc/self/exe", path.data(), path.size());
    path.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return path;
}

// The child role: "queue" sends five messages with short random pauses and
// then keeps running until it is killed; "deliver" starts, lets the outbox
// empty and says so.
TEST(SyncOutboxKillChild, Run) {
    const std::string role = env("QUORVEL_OUTBOX_CHILD");
    if (role.empty()) GTEST_SKIP() << "runs only as the child of SyncOutboxKill";
    asio::io_context io;
    const std::string round = env("QUORVEL_OUTBOX_ROUND");
    const std::string target = env("QUORVEL_OUTBOX_SESSION");
    sync::SyncOptions options;
    int next = 0;
    options.newLocalId = [&] { return "kill-" + round + "-" + std::to_string(next++); };
    SyncRig rig(io, env("QUORVEL_OUTBOX_RELAY"), options, {}, env("QUORVEL_OUTBOX_DIR"));
    rig.signIn({env("QUORVEL_OUTBOX_TOKEN"), env("QUORVEL_OUTBOX_SECRET")}, false);
    ASSERT_TRUE(runUntil(io, [&] { return rig.engine().encryption()->getSessionEncryption(target) != nullptr; }, 60s));
    if (role == "queue") {
        std::mt19937 rng(static_cast<unsigned>(std::stoul(env("QUORVEL_OUTBOX_SEED"))));
        std::cout << "ready" << std::endl;
        for (int i = 0; i < 5; ++i) {
            rig.engine().sendMessage(target, "kill round " + round + " message " + std::to_string(i));
            std::cout << "queued kill-" << round << "-" << i << std::endl;
            runFor(io, std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 30)(rng)));
        }
        runFor(io, 120s);
    } else {
        EXPECT_TRUE(runUntil(io, [&] {
            return rig.engine().outboxSize(target) == 0 && rig.state().persistence().loadOutbox().empty();
        }, 60s));
        std::cout << "delivered" << std::endl;
    }
}

TEST(SyncOutboxKill, QueuedMessagesArriveExactlyOnceWhateverMomentTheAppIsKilled) {
    const int rounds = env("QUORVEL_OUTBOX_KILL_ROUNDS").empty() ? 3 : std::stoi(env("QUORVEL_OUTBOX_KILL_ROUNDS"));
    const unsigned seed = env("QUORVEL_OUTBOX_KILL_SEED").empty() ? std::random_device{}()
                                                                  : static_cast<unsigned>(std::stoul(env("QUORVEL_OUTBOX_KILL_SEED")));
    std::mt19937 rng(seed);
    TestRelay relay;
    asio::io_context io;
    const std::string secret = randomSecret();
    const std::string token = relayToken(io, relay.url(), secret);
    TestMachine::Options mo;
    mo.relayUrl = relay.url();
    mo.secret = secret;
    mo.scenario = "smoke";
    mo.paceMs = 0;
    mo.seed = 3;
    TestMachine machine(mo);
    machine.waitOnline();
    ASSERT_TRUE(machine.waitScenarioDone().has_value());
    const std::string target = relaySessionIds(io, relay.url(), token).at(0);
    TempDir device;
    TempDir logs;
    const std::string self = selfPath();

    auto child = [&](const std::string& role, int round) {
        std::map<std::string, std::string> vars{
            {"QUORVEL_OUTBOX_CHILD", role},         {"QUORVEL_OUTBOX_ROUND", std::to_string(round)},
            {"QUORVEL_OUTBOX_SESSION", target},     {"QUORVEL_OUTBOX_RELAY", relay.url()},
            {"QUORVEL_OUTBOX_DIR", device.path()},  {"QUORVEL_OUTBOX_TOKEN", token},
            {"QUORVEL_OUTBOX_SECRET", secret},      {"QUORVEL_OUTBOX_SEED", std::to_string(rng())},
        };
        return std::make_unique<ChildProcess>(
            std::vector<std::string>{self, "--gtest_filter=SyncOutboxKillChild.Run"}, ".", std::move(vars),
            logs.path() + "/" + role + "-" + std::to_string(round) + ".log");
    };

    int queuedTotal = 0, killedBeforeAll = 0;
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::string> queued;
        {
            auto p = child("queue", round);
            ASSERT_TRUE(p->waitForLine([](const std::string& l) { return l == "ready"; }, 60s).has_value()) << "round " << round;
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 150)(rng)));
            ::kill(p->pid(), SIGKILL);
            for (const auto& line : p->lines())
                if (line.starts_with("queued ")) queued.push_back(line.substr(7));
        }
        queuedTotal += static_cast<int>(queued.size());
        if (queued.size() < 5) ++killedBeforeAll;
        {
            auto p = child("deliver", round);
            ASSERT_TRUE(p->waitForLine([](const std::string& l) { return l == "delivered"; }, 90s).has_value())
                << "round " << round << " (seed " << seed << ")";
        }
        std::map<std::string, int> onRelay;
        for (const auto& m : relayMessages(io, relay.url(), token, target))
            if (m.localId && m.localId->starts_with("kill-" + std::to_string(round) + "-")) ++onRelay[*m.localId];
        for (const auto& id : queued) EXPECT_EQ(onRelay[id], 1) << id << " (seed " << seed << ")";
        // A send the kill cut short before it said so may or may not have got out, but once at most.
        for (const auto& [id, n] : onRelay) EXPECT_EQ(n, 1) << id << " (seed " << seed << ")";
    }
    net::HttpClient http(io.get_executor());
    net::HttpRequest r;
    r.url = relay.adminUrl() + "/health";
    const auto health = json::parse(await(io, http.request(r)).body);
    const auto repeated = health.at("repeatedLocalIds").to_number<std::int64_t>();
    std::cout << "outbox kill: " << rounds << " rounds, " << queuedTotal << " messages queued, " << killedBeforeAll
              << " rounds killed before all five were queued, " << repeated << " repeated posts (seed " << seed << ")"
              << std::endl;
    EXPECT_EQ(repeated, 0) << "seed " << seed;
}

}  // namespace
}  // namespace quorvel::test
