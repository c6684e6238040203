// The cache as the app uses it: filled by sync, read at the next start before
// the relay answers (or when it never does), and gone with the account.
#include "app/core_app.hpp"
#include "cache/account_cache.hpp"
#include "log/dev_log.hpp"
#include "support/testbed_process.hpp"
#include "sync/sync_rig.hpp"
#include "sync/testbed_account.hpp"

#include "../temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace quorvel::test {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kTitle = "Greeting tweaks";
constexpr std::string_view kFirstText = "Make the greeting end with an exclamation mark.";

// One run of the app on a data directory and keyring that outlive it.
struct AppRun {
    asio::io_context io;
    std::unique_ptr<app::CoreApp> core;
    bridge::ClientId client = 0;
    int nextId = 1;

    AppRun(const std::string& dir, std::shared_ptr<auth::FakeCredentialStore> keyring, std::string relayUrl) {
        core = std::make_unique<app::CoreApp>(io.get_executor(), app::HostInfo{"browser", {}},
                                              device::DeviceState::Options{dir, std::move(keyring)});
        core->setServerUrlSource([relayUrl] { return relayUrl; });
        client = core->bridge().connect([](std::string) {});
    }
    ~AppRun() {
        core->stopSync();
        runFor(io, 20ms);
    }
    json::value call(std::string_view method, json::value params = json::object{}) {
        std::optional<std::string> reply;
        json::object request{{"id", nextId++}, {"method", method}, {"params", std::move(params)}};
        core->bridge().handle(client, json::serialize(request), [&](std::string r) { reply = std::move(r); });
        EXPECT_TRUE(runUntil(io, [&] { return reply.has_value(); }, 20s)) << method;
        return reply ? json::parse(*reply) : json::value(nullptr);
    }
};

std::optional<std::string> sessionNamed(const json::object& sessions, std::string_view name) {
    for (const auto& [id, s] : sessions) {
        const auto* metadata = s.as_object().if_contains("metadata");
        const auto* n = metadata && metadata->is_object() ? metadata->as_object().if_contains("name") : nullptr;
        if (n && n->is_string() && n->as_string() == name) return std::string(id);
    }
    return std::nullopt;
}

// A conversation as the reader sees it: the texts and tool names, newest first.
std::vector<std::string> digest(const json::value& subscribed) {
    std::vector<std::string> out;
    for (const auto& m : subscribed.at("messages").as_array()) {
        const auto& o = m.as_object();
        std::string line = std::string(o.at("kind").as_string()) + ":";
        if (const auto* text = o.if_contains("text"); text && text->is_string()) line += text->as_string();
        if (const auto* tool = o.if_contains("tool"); tool && tool->is_object())
            line += std::string(tool->at("name").as_string()) + "/" + std::string(tool->at("state").as_string());
        out.push_back(std::move(line));
    }
    return out;
}

std::string fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CacheApp, StartsFromTheCacheWithTheRelayDownAndSyncsWithoutDuplicates) {
    TestRelay relay;
    TempDir dir;
    auto keyring = std::make_shared<auth::FakeCredentialStore>();
    const std::string secret = randomSecret();
    std::string token;
    {
        asio::io_context io;
        token = relayToken(io, relay.url(), secret);
    }
    keyring->write(auth::kCredentialsKey, credentials(token, secret));
    TestMachine::Options mo;
    mo.relayUrl = relay.url();
    mo.secret = secret;
    mo.scenario = "smoke";
    mo.paceMs = 0;
    mo.seed = 7;
    auto machine = std::make_unique<TestMachine>(mo);
    machine->waitOnline();
    ASSERT_TRUE(machine->waitScenarioDone()) << machine->logTail();
    machine.reset();  // nothing moves while the runs compare what they see

    // First run: sync fills the cache.
    std::string sessionId;
    std::vector<std::string> truth;
    {
        AppRun run(dir.path(), keyring, relay.url());
        run.call("hello");
        ASSERT_TRUE(runUntil(run.io, [&] { return run.core->store() && run.core->store()->isDataReady(); }, 20s));
        const auto id = sessionNamed(store::snapshotJson(*run.core->store()).at("sessions").as_object(), kTitle);
        ASSERT_TRUE(id);
        sessionId = *id;
        run.call("messages.subscribe", json::object{{"sessionId", sessionId}});
        ASSERT_TRUE(runUntil(run.io, [&] {
            const auto* held = run.core->store()->sessionMessages(sessionId);
            return held && held->isLoaded && run.core->syncEngine()->sessionLastSeq(sessionId);
        }, 20s));
        ASSERT_TRUE(run.core->syncEngine());
        auto engine = run.core->syncEngine();
        asio::co_spawn(run.io, engine->awaitSessionIdle(sessionId), asio::detached);
        runFor(run.io, 100ms);
        truth = digest(store::messagesJson(*run.core->store(), sessionId));
        ASSERT_GT(truth.size(), 3u);
    }  // the cache writes what it holds as the run ends

    // Nothing of the account in clear anywhere in the data directory.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        if (!entry.is_regular_file()) continue;
        const auto bytes = fileBytes(entry.path());
        for (std::string_view clear : {std::string_view(secret), std::string_view(token), kTitle, kFirstText})
            EXPECT_EQ(bytes.find(clear), std::string::npos) << entry.path();
    }

    // Second run, the relay unreachable: the first snapshot and the subscription come from the cache.
    {
        AppRun run(dir.path(), keyring, "http://127.0.0.1:9");
        const auto began = std::chrono::steady_clock::now();
        const auto hello = run.call("hello");
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
        std::cout << "[ measure  ] hello with a cached account: " << took.count() / 1000.0 << " ms" << std::endl;
        const auto& snapshot = hello.at("result").at("snapshot").at("store").as_object();
        EXPECT_EQ(sessionNamed(snapshot.at("sessions").as_object(), kTitle), sessionId);
        EXPECT_EQ(snapshot.at("isDataReady"), true);
        // Every cached conversation is searchable, not only those a page opens.
        runFor(run.io, 50ms);
        const auto early = run.call("search.messages", json::object{{"text", "exclamation"}}).at("result").at("groups");
        ASSERT_EQ(early.as_array().size(), 1u);
        EXPECT_EQ(early.at(0).at("sessionId"), json::value(sessionId));
        const auto subscribed = run.call("messages.subscribe", json::object{{"sessionId", sessionId}}).at("result");
        EXPECT_EQ(subscribed.at("isLoaded"), true);
        // The newest page; the cache holds the whole of this short conversation.
        const auto cached = digest(store::messagesJson(*run.core->store(), sessionId));
        EXPECT_EQ(cached, truth);
        EXPECT_EQ(digest(subscribed).size(), std::min<std::size_t>(truth.size(), store::kMessagePage));
        // The channel gives up on the unreachable relay for now: the pages say offline.
        EXPECT_TRUE(runUntil(run.io, [&] { return run.core->socket().status() == net::SocketStatus::error; }, 10s));
        // What was opened from the cache is searchable like anything loaded.
        runFor(run.io, 50ms);
        const auto found = run.call("search.messages", json::object{{"text", "exclamation"}}).at("result").at("groups");
        ASSERT_EQ(found.as_array().size(), 1u);
        EXPECT_EQ(found.at(0).at("sessionId"), json::value(sessionId));
    }

    // Third run, the relay back: sync replaces the cached picture with the same conversation, nothing twice.
    {
        AppRun run(dir.path(), keyring, relay.url());
        run.call("hello");
        run.call("messages.subscribe", json::object{{"sessionId", sessionId}});
        ASSERT_TRUE(runUntil(run.io, [&] { return run.core->syncEngine()->sessionLastSeq(sessionId).has_value(); }, 20s));
        auto engine = run.core->syncEngine();
        asio::co_spawn(run.io, engine->awaitSessionIdle(sessionId), asio::detached);
        runFor(run.io, 100ms);
        EXPECT_EQ(digest(store::messagesJson(*run.core->store(), sessionId)), truth);

        // Sign-out takes the cache with it.
        EXPECT_TRUE(run.call("auth.logout").as_object().contains("result"));
        for (const char* suffix : {"", "-wal", "-shm"})
            EXPECT_FALSE(fs::exists(cache::cachePath(dir.path()) + suffix)) << suffix;
    }
}

// A session that a machine starts while the app runs, as another device would.
constexpr std::string_view kFreshScenario = R"({"name": "fresh", "paceMs": 0,
  "projects": [{"name": "notes", "files": {"NOTES.md": "notes\n"}}],
  "sessions": [{"key": "fresh", "project": "notes", "name": "Release notes", "agent": "claude", "end": "ready",
    "steps": [{"user": "Draft the release notes for the offline reader."},
              {"turn": {"text": "Here is a first draft of the notes."}}]}]})";
constexpr std::string_view kRenamed = "Codex review, second pass";

// What changes while the app runs reaches the cache as it comes, not only with
// the next full list: offline, the next start shows a session created meanwhile
// with its messages, a renamed one by its new title, and not a deleted one.
TEST(CacheApp, KeepsLiveChangesForTheNextStartOffline) {
    TestRelay relay;
    TempDir dir;
    auto keyring = std::make_shared<auth::FakeCredentialStore>();
    const std::string secret = randomSecret();
    {
        asio::io_context io;
        keyring->write(auth::kCredentialsKey, credentials(relayToken(io, relay.url(), secret), secret));
    }
    TestMachine::Options mo;
    mo.relayUrl = relay.url();
    mo.secret = secret;
    mo.scenario = "smoke";
    mo.paceMs = 0;
    mo.seed = 7;
    {
        TestMachine machine(mo);
        machine.waitOnline();
        ASSERT_TRUE(machine.waitScenarioDone()) << machine.logTail();
    }

    std::string freshId, renamedId, deletedId;
    std::vector<std::string> freshTruth;
    {
        AppRun run(dir.path(), keyring, relay.url());
        run.call("hello");
        ASSERT_TRUE(runUntil(run.io, [&] { return run.core->store() && run.core->store()->isDataReady(); }, 20s));
        auto sessions = [&] { return store::snapshotJson(*run.core->store()).at("sessions").as_object(); };
        renamedId = sessionNamed(sessions(), "Codex review").value_or("");
        deletedId = sessionNamed(sessions(), "Gemini edit").value_or("");
        ASSERT_FALSE(renamedId.empty() || deletedId.empty());
        auto loadFully = [&](const std::string& id) {
            run.call("messages.subscribe", json::object{{"sessionId", id}});
            ASSERT_TRUE(runUntil(run.io, [&] { return run.core->syncEngine()->sessionLastSeq(id).has_value(); }, 20s));
            asio::co_spawn(run.io, run.core->syncEngine()->awaitSessionIdle(id), asio::detached);
            runFor(run.io, 100ms);
        };
        loadFully(deletedId);  // its messages are cached before it goes

        // Created: the relay's new session brings a full list; everything after comes one item at a time.
        TempDir scenarioDir;
        const auto scenario = fs::path(scenarioDir.path()) / "fresh.json";
        std::ofstream(scenario) << kFreshScenario;
        TestMachine::Options fo = mo;
        fo.scenario = scenario.string();
        fo.seed = 11;
        TestMachine fresh(fo);
        fresh.waitOnline();
        ASSERT_TRUE(fresh.waitScenarioDone()) << fresh.logTail();
        ASSERT_TRUE(runUntil(run.io, [&] {
            freshId = sessionNamed(sessions(), "Release notes").value_or("");
            return !freshId.empty();
        }, 20s));
        loadFully(freshId);
        freshTruth = digest(store::messagesJson(*run.core->store(), freshId));
        ASSERT_GE(freshTruth.size(), 2u);

        // Renamed by another device: a new metadata version pushed as an update.
        const auto* stored = run.core->store()->session(renamedId);
        ASSERT_TRUE(stored && stored->metadata && stored->metadata->is_object());
        json::object metadata = stored->metadata->as_object();
        metadata["name"] = kRenamed;
        const auto enc = run.core->syncEngine()->encryption()->getSessionEncryption(renamedId);
        const auto ack = await(run.io, run.core->socket().emitWithAck(
                                           "update-metadata", json::object{{"sid", renamedId},
                                                                           {"metadata", enc->encryptMetadata(metadata)},
                                                                           {"expectedVersion", stored->metadataVersion}}));
        ASSERT_EQ(ack.at("result"), "success") << json::serialize(ack);
        ASSERT_TRUE(runUntil(run.io, [&] { return sessionNamed(sessions(), kRenamed) == renamedId; }, 10s));

        // Deleted.
        ASSERT_EQ(run.call("session.delete", json::object{{"sessionId", deletedId}}).at("result").at("success"), true);
        ASSERT_TRUE(runUntil(run.io, [&] { return !run.core->store()->session(deletedId); }, 10s));
    }

    // Second run, the relay unreachable.
    {
        AppRun run(dir.path(), keyring, "http://127.0.0.1:9");
        const auto hello = run.call("hello");
        const auto& sessions = hello.at("result").at("snapshot").at("store").at("sessions").as_object();
        EXPECT_EQ(sessionNamed(sessions, "Release notes"), freshId);
        EXPECT_EQ(sessionNamed(sessions, kRenamed), renamedId);
        EXPECT_FALSE(sessionNamed(sessions, "Codex review"));
        EXPECT_FALSE(sessions.contains(deletedId));
        run.call("messages.subscribe", json::object{{"sessionId", freshId}});
        EXPECT_EQ(digest(store::messagesJson(*run.core->store(), freshId)), freshTruth);
    }

    // The deleted session's messages left the file with it, and nothing new is there in clear.
    cache::AccountCache::Options options;
    options.path = cache::cachePath(dir.path());
    options.keys = cache::deriveCacheKeys(auth::decodeAccountSecret(secret));
    auto cache = cache::AccountCache::open(options);
    EXPECT_TRUE(cache->messages(deletedId).empty());
    EXPECT_FALSE(cache->messages(freshId).empty());
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        if (!entry.is_regular_file()) continue;
        const auto bytes = fileBytes(entry.path());
        for (std::string_view clear : {kRenamed, std::string_view("Release notes"), std::string_view("first draft")})
            EXPECT_EQ(bytes.find(clear), std::string::npos) << entry.path();
    }
}

// A window begins the start-up as it launches, before its page says hello: the
// hello that follows waits for it (it never runs a second one) and answers with
// the cached lists; a start-up that fails still answers, with the reason and no account.
TEST(CacheApp, HelloAfterABegunStartUpAnswersWithItsOutcome) {
    TestRelay relay;
    TempDir dir;
    auto keyring = std::make_shared<auth::FakeCredentialStore>();
    const std::string secret = randomSecret();
    std::string token;
    {
        asio::io_context io;
        token = relayToken(io, relay.url(), secret);
    }
    keyring->write(auth::kCredentialsKey, credentials(token, secret));
    TestMachine::Options mo;
    mo.relayUrl = relay.url();
    mo.secret = secret;
    mo.scenario = "smoke";
    mo.paceMs = 0;
    mo.seed = 7;
    {
        TestMachine machine(mo);
        machine.waitOnline();
        ASSERT_TRUE(machine.waitScenarioDone()) << machine.logTail();
    }
    {
        AppRun run(dir.path(), keyring, relay.url());
        run.call("hello");
        ASSERT_TRUE(runUntil(run.io, [&] { return run.core->store() && run.core->store()->isDataReady(); }, 20s));
    }  // the cache writes what it holds as the run ends

    // Each start-up reads the stored credentials once and says so.
    int startUps = 0;
    const auto listener = log::devLog().addListener([&](const std::string& line) {
        if (line == "startup: stored credentials found") ++startUps;
    });
    const auto sessionIds = [](const json::value& hello) {
        std::set<std::string> ids;
        for (const auto& [id, s] : hello.at("result").at("snapshot").at("store").at("sessions").as_object())
            ids.insert(std::string(id));
        return ids;
    };
    // The relay unreachable from here on, so the cache is all there is.
    std::set<std::string> cachedIds;
    for (const bool helloDuringStartUp : {true, false}) {
        SCOPED_TRACE(helloDuringStartUp ? "hello during the start-up" : "hello after the start-up");
        AppRun run(dir.path(), keyring, "http://127.0.0.1:9");
        const int before = startUps;
        run.core->beginStartUp();
        if (!helloDuringStartUp) {
            ASSERT_TRUE(runUntil(run.io, [&] { return run.core->store() && run.core->store()->isDataReady(); }, 10s));
        }
        const auto hello = run.call("hello");
        ASSERT_TRUE(hello.as_object().contains("result")) << json::serialize(hello);
        const auto* engine = run.core->syncEngine();
        ASSERT_TRUE(engine);
        EXPECT_EQ(hello.at("result").at("snapshot").at("auth").at("status"), "signedIn");
        EXPECT_EQ(hello.at("result").at("snapshot").at("store").at("isDataReady"), true);
        const auto ids = sessionIds(hello);
        EXPECT_TRUE(sessionNamed(hello.at("result").at("snapshot").at("store").at("sessions").as_object(), kTitle));
        if (cachedIds.empty()) cachedIds = ids;
        EXPECT_EQ(ids, cachedIds);
        // A reload's hello gets the same account as it stands.
        EXPECT_EQ(sessionIds(run.call("hello")), cachedIds);
        EXPECT_EQ(run.core->syncEngine(), engine);
        EXPECT_EQ(startUps - before, 1);
    }

    log::devLog().removeListener(listener);

    // Failed start-ups: the stored secret is unusable, or the keyring will not give it.
    struct Case {
        const char* name;
        std::optional<std::string> stored;  // none: the keyring refuses
    };
    for (const Case& c : {Case{"secret of the wrong length", credentials(token, "too-short")},
                          Case{"keyring refuses", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        if (c.stored)
            keyring->write(auth::kCredentialsKey, *c.stored);
        else
            keyring->failWith(auth::CredentialStore::Read::Status::Failed, "the keyring is locked");
        AppRun run(dir.path(), keyring, "http://127.0.0.1:9");
        run.core->beginStartUp();
        const auto hello = run.call("hello");
        ASSERT_TRUE(hello.as_object().contains("result")) << json::serialize(hello);
        const auto& snapshot = hello.at("result").at("snapshot");
        EXPECT_EQ(snapshot.at("auth").at("status"), "failed");
        EXPECT_FALSE(snapshot.at("auth").at("error").as_string().empty());
        EXPECT_TRUE(snapshot.at("store").at("sessions").as_object().empty());
        EXPECT_FALSE(run.core->syncEngine());
    }
    // The account's cache went with the start-up that could not use it.
    EXPECT_FALSE(fs::exists(cache::cachePath(dir.path())));
}

}  // namespace
}  // namespace quorvel::test
