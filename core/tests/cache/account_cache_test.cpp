#include "cache/account_cache.hpp"

#include "../temp_dir.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quorvel::cache {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kSecretText = "account-secret-bytes-0123456789a";  // 32 bytes
constexpr std::string_view kTitle = "Migrate the billing ledger";
constexpr std::string_view kMessageText = "the rollback password is hunter-two";
constexpr std::string_view kSessionId = "sess-7c1e-private";

CacheKeys keysOf(std::string_view secret) {
    std::array<unsigned char, 32> bytes{};
    std::copy_n(secret.begin(), std::min<std::size_t>(secret.size(), 32), bytes.begin());
    return deriveCacheKeys(bytes);
}

AccountCache::Options optionsIn(const test::TempDir& dir, std::string_view secret = kSecretText) {
    AccountCache::Options o;
    o.path = cachePath(dir.path());
    o.keys = keysOf(secret);
    o.batchDelay = 5ms;
    return o;
}

crypto::ServerMessage record(const std::string& id, std::int64_t seq, std::string_view text = "body") {
    crypto::ServerMessage m;
    m.id = id;
    m.seq = seq;
    m.createdAt = 1000 + seq;
    m.content = json::object{{"t", "encrypted"}, {"c", std::string(text)}};
    if (seq % 2) m.localId = "local-" + id;
    return m;
}

json::array sessionList(std::initializer_list<std::string_view> ids) {
    json::array out;
    for (auto id : ids) out.push_back(json::object{{"id", id}, {"metadata", kTitle}, {"seq", 3}});
    return out;
}

// Fills a cache the way sync does: lists, then messages.
void fill(const test::TempDir& dir) {
    auto cache = AccountCache::open(optionsIn(dir));
    cache->putSessions(sessionList({kSessionId, "s2"}));
    cache->putMachines(json::array{json::object{{"id", "m1"}, {"metadata", "laptop"}}});
    cache->putMessages(std::string(kSessionId), {record("r1", 1), record("r2", 2, kMessageText)});
    cache->putMessages("s2", {record("q1", 1)});
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> ids(const std::vector<crypto::ServerMessage>& records) {
    std::vector<std::string> out;
    for (const auto& m : records) out.push_back(m.id);
    return out;
}

TEST(AccountCache, KeepsWhatSyncGaveItSealedAndPrivate) {
    test::TempDir dir;
    fill(dir);
    {
        auto cache = AccountCache::open(optionsIn(dir));
        ASSERT_TRUE(cache->sessions());
        EXPECT_EQ(cache->sessions()->size(), 2u);
        EXPECT_EQ(cache->machines()->at(0).at("metadata"), "laptop");
        const auto messages = cache->messages(std::string(kSessionId));
        ASSERT_EQ(ids(messages), (std::vector<std::string>{"r1", "r2"}));
        EXPECT_EQ(serverMessageToJson(messages[1]), serverMessageToJson(record("r2", 2, kMessageText)));
        EXPECT_EQ(messages[0].localId, "local-r1");
        EXPECT_TRUE(cache->messages("unknown").empty());

        // Nothing readable on disk, in the database nor its write-ahead log (read while still open).
        struct stat st{};
        ASSERT_EQ(::stat(cachePath(dir.path()).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        for (const auto& entry : fs::directory_iterator(dir.path())) {
            const auto bytes = fileBytes(entry.path());
            for (std::string_view secret : {kSecretText, kTitle, kMessageText, kSessionId, std::string_view("laptop"),
                                            std::string_view("local-r1")})
                EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " in " << entry.path();
        }
    }
    // A list replaces the last one; the messages of sessions it no longer names go with them.
    {
        auto cache = AccountCache::open(optionsIn(dir));
        cache->putSessions(sessionList({"s2"}));
        cache->removeSession("s2");
        cache->putSessions(sessionList({"s2", "s3"}));
        cache->flush();
        EXPECT_EQ(cache->sessions()->size(), 2u);
        EXPECT_TRUE(cache->messages(std::string(kSessionId)).empty());
        EXPECT_TRUE(cache->messages("s2").empty());
    }
}

TEST(AccountCache, KeepsTheNewestRecordsOfEachSession) {
    test::TempDir dir;
    auto options = optionsIn(dir);
    options.messagesPerSession = 5;
    auto cache = AccountCache::open(options);
    std::vector<crypto::ServerMessage> first, second;
    for (int seq = 1; seq <= 4; ++seq) first.push_back(record("m" + std::to_string(seq), seq));
    for (int seq = 9; seq >= 5; --seq) second.push_back(record("m" + std::to_string(seq), seq));
    cache->putMessages("s", first);
    cache->putMessages("s", second);
    cache->putMessages("s", {record("m7", 7)});  // again: one row, not two
    cache->flush();
    EXPECT_EQ(ids(cache->messages("s")), (std::vector<std::string>{"m5", "m6", "m7", "m8", "m9"}));
}

// A session item as the relay lists it.
json::object listed(std::string_view id, std::string_view metadata, std::int64_t version) {
    return json::object{{"id", id},
                        {"seq", version},
                        {"updatedAt", 100 * version},
                        {"metadata", metadata},
                        {"metadataVersion", version},
                        {"agentState", nullptr},
                        {"agentStateVersion", 0}};
}

ItemChange change(std::string_view id, std::string_view field, std::int64_t version, json::value value) {
    return ItemChange{std::string(id), 50 + version, 1000 * version, {{std::string(field), version, std::move(value)}}};
}

// What the cache holds of each session: its id to metadata (and agent state, when set).
std::map<std::string, std::string> titles(AccountCache& cache) {
    std::map<std::string, std::string> out;
    const auto items = cache.sessions();
    for (const auto& item : *items) {
        const auto& o = item.as_object();
        std::string line = std::string(o.at("metadata").as_string()) + "@" +
                           std::to_string(o.at("metadataVersion").as_int64());
        if (o.at("agentState").is_string()) line += " " + std::string(o.at("agentState").as_string());
        out[std::string(o.at("id").as_string())] = line;
    }
    return out;
}

// Live changes land on the stored items one at a time, newest version wins, and a
// full list replaces the rest without undoing what came after it was asked for.
TEST(AccountCache, KeepsListsCurrentWithLiveChanges) {
    test::TempDir dir;
    {
        auto cache = AccountCache::open(optionsIn(dir));
        cache->putSessions(json::array{listed("s1", "one", 1), listed("s2", "two", 1), listed("s3", "three", 1)});
        cache->putMachines(json::array{json::object{{"id", "m1"}, {"daemonState", "idle"}, {"daemonStateVersion", 1}}});
        cache->putMessages("s3", {record("r1", 1)});
        cache->changeSession(change("s1", "metadata", 3, "one, renamed"));
        cache->changeSession(change("s1", "metadata", 2, "one, stale"));  // older than what is stored
        cache->changeSession(change("s2", "agentState", 1, "thinking"));
        cache->changeSession(change("s9", "metadata", 2, "never listed"));  // nothing to change
        cache->changeMachine(change("m1", "daemonState", 2, "running"));
        cache->removeSession("s3");
    }
    auto cache = AccountCache::open(optionsIn(dir));
    EXPECT_EQ(titles(*cache), (std::map<std::string, std::string>{{"s1", "one, renamed@3"}, {"s2", "two@1 thinking"}}));
    const auto items = cache->sessions();
    for (const auto& item : *items) {
        if (item.at("id") != "s1") continue;
        EXPECT_EQ(item.at("seq"), 53);
        EXPECT_EQ(item.at("updatedAt"), 3000);
    }
    EXPECT_EQ(cache->machines()->at(0).at("daemonState"), "running");
    EXPECT_EQ(cache->machines()->at(0).at("daemonStateVersion"), 2);
    EXPECT_TRUE(cache->messages("s3").empty());

    // A list asked for before the latest changes keeps them: a newer title, a
    // removed session (its messages gone too). It adds s4 and drops what it does not name.
    cache->putMessages("s1", {record("q1", 1)});
    const auto asked = cache->mark();
    cache->changeSession(change("s2", "metadata", 2, "two, renamed"));
    cache->removeSession("s1");
    cache->putSessions(std::make_shared<const json::array>(
                           json::array{listed("s1", "one", 3), listed("s2", "two", 1), listed("s4", "four", 1)}),
                       asked);
    cache->flush();
    EXPECT_EQ(titles(*cache), (std::map<std::string, std::string>{{"s2", "two, renamed@2"}, {"s4", "four@1"}}));
    EXPECT_TRUE(cache->messages("s1").empty());
    // A list asked for after them names what exists; its versions catch up with the changes.
    cache->putSessions(json::array{listed("s1", "one, back", 5), listed("s2", "two, by the relay", 2)});
    cache->flush();
    EXPECT_EQ(titles(*cache),
              (std::map<std::string, std::string>{{"s1", "one, back@5"}, {"s2", "two, by the relay@2"}}));
}

// Whatever does not open is dropped and the cache goes on empty, never an error.
TEST(AccountCache, DiscardsWhatDoesNotOpenAndRebuilds) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> damage;
        std::string_view secret = kSecretText;
    };
    const std::vector<Case> cases = {
        {"another account's key", [](const std::string&) {}, "another-account-secret-bytes-xyz"},
        {"garbage", [](const std::string& path) { std::ofstream(path, std::ios::trunc) << std::string(9000, 'x'); }},
        {"truncated", [](const std::string& path) { fs::resize_file(path, 3000); }},
        {"zero bytes", [](const std::string& path) { fs::resize_file(path, 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        fill(dir);
        c.damage(cachePath(dir.path()));
        auto cache = AccountCache::open(optionsIn(dir, c.secret));
        EXPECT_TRUE(cache->usable());
        EXPECT_FALSE(cache->sessions());
        EXPECT_TRUE(cache->messages(std::string(kSessionId)).empty());
        // Rebuilt: it stores again.
        cache->putMessages("s", {record("n1", 1)});
        cache->flush();
        EXPECT_EQ(ids(cache->messages("s")), std::vector<std::string>{"n1"});
    }
}

// Rows moved to another place, or altered, do not open there: they are dropped, the rest stays.
TEST(AccountCache, DropsRowsThatWereSwappedOrAltered) {
    test::TempDir dir;
    fill(dir);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(cachePath(dir.path()).c_str(), &db), SQLITE_OK);
        // r2's value under r1's key, and one session's value under the other's id.
        ASSERT_EQ(sqlite3_exec(db,
                               "UPDATE messages SET value=(SELECT value FROM messages WHERE seq=2)"
                               " WHERE seq=1 AND session=(SELECT session FROM messages WHERE seq=2);"
                               "UPDATE sessions SET value=(SELECT value FROM sessions ORDER BY id LIMIT 1)"
                               " WHERE id=(SELECT id FROM sessions ORDER BY id DESC LIMIT 1);"
                               "UPDATE machines SET value=substr(value,1,30)||x'00'||substr(value,32);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    auto cache = AccountCache::open(optionsIn(dir));
    EXPECT_EQ(cache->sessions()->size(), 1u);
    EXPECT_TRUE(cache->machines()->empty());
    const auto left = ids(cache->messages(std::string(kSessionId)));
    EXPECT_EQ(left, std::vector<std::string>{"r2"});
    EXPECT_EQ(ids(cache->messages("s2")), std::vector<std::string>{"q1"});
    // Dropped for good, not only skipped.
    EXPECT_EQ(cache->sessions()->size(), 1u);
}

TEST(AccountCache, DiscardRemovesTheFilesAndForgetsLaterWrites) {
    test::TempDir dir;
    fill(dir);
    auto cache = AccountCache::open(optionsIn(dir));
    cache->putMessages("s", {record("late", 1)});
    cache->discard();
    cache->putMessages("s", {record("later", 2)});
    cache->flush();
    cache.reset();
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A process killed at any moment while it writes leaves a cache that opens with
// everything in it whole. QUORVEL_CACHE_KILLS sets the number of runs.
TEST(AccountCache, SurvivesBeingKilledWhileWriting) {
    int runs = 12;
    if (const char* n = std::getenv("QUORVEL_CACHE_KILLS")) runs = std::max(1, std::atoi(n));
    test::TempDir dir;
    std::mt19937 random(std::random_device{}());
    std::size_t seen = 0;
    for (int run = 0; run < runs; ++run) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto options = optionsIn(dir);
            options.batchDelay = 1ms;
            auto cache = AccountCache::open(options);
            for (std::int64_t seq = 1;; ++seq) {
                cache->putSessions(sessionList({"a", "b", "c"}));
                std::vector<crypto::ServerMessage> page;
                for (int i = 0; i < 20; ++i) page.push_back(record("r" + std::to_string(seq * 20 + i), seq * 20 + i, std::string(500, 'p')));
                cache->putMessages(seq % 2 ? "a" : "b", std::move(page));
                std::this_thread::sleep_for(1ms);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(40 + random() % 200));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);

        auto cache = AccountCache::open(optionsIn(dir));
        ASSERT_TRUE(cache->usable()) << "run " << run;
        // Kept, not discarded as damaged (the first run may die before its first commit).
        EXPECT_TRUE(run == 0 || cache->sessions()) << "run " << run;
        for (const char* session : {"a", "b"}) {
            const auto records = cache->messages(session);
            EXPECT_LE(records.size(), kMessagesPerSession);
            for (const auto& m : records) EXPECT_EQ(m.content.at("c").as_string().size(), 500u);
            seen += records.size();
        }
    }
    EXPECT_GT(seen, 0u);  // the writes did reach the disk
}

}  // namespace
}  // namespace quorvel::cache
