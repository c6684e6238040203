/*
 * Exercises the on-device key/value store and the device persistence layer built on it, against
 * real SQLite files in throwaway directories. The store tests cover instance isolation, WAL mode
 * with owner-only file modes, moving a damaged file aside, falling back to memory without touching
 * the file on I/O faults, and staying consistent when a writer is killed. The persistence tests
 * cover fallbacks for bad stored text, round trips, temporary texts that live only in memory, and
 * the sealing of secrets and outbox entries under a key derived from an account secret. The
 * helpers below inspect the directory's files and the dev log.
 */
#include "log/dev_log.hpp"
#include "persistence/device_persistence.hpp"
#include "persistence/kv_store.hpp"
#include "support/fault_vfs.hpp"
#include "temp_dir.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace quorvel;
using persistence::KvStore;

namespace {

// Every test keeps the store at this one name inside a fresh TempDir, so the directory-wide
// helpers below see only that store and its side files.
std::string dbPath(const test::TempDir& dir) { return dir.path() + "/device.sqlite3"; }

// Any entry whose file name contains ".damaged-" counts as a moved-aside copy. The full path of
// each is returned, so tests can count them.
std::vector<std::string> damagedFiles(const test::TempDir& dir) {
    std::vector<std::string> out;
    for (auto& entry : fs::directory_iterator(dir.path()))
        if (entry.path().filename().string().find(".damaged-") != std::string::npos) out.push_back(entry.path());
    return out;
}

// Concatenates the raw bytes of every file in the directory, so the WAL and shared-memory files
// are searched as well as the main file. A secret that only reached the WAL would still be found.
std::string allBytesIn(const test::TempDir& dir) {
    std::string all;
    for (auto& entry : fs::directory_iterator(dir.path())) {
        std::ifstream in(entry.path(), std::ios::binary);
        all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
}

// Plain substring search over every dev log line. Tests clear the log just before the step they
// check, so lines from earlier steps cannot match.
bool logHas(std::string_view text) {
    for (auto& line : log::devLog().lines())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace

// clear removes only the exact instance: "defaultx" shares the prefix "default" and still survives
// it. A backslash in either the instance or the key is rejected on set, while get with one just
// finds nothing.
TEST(KvStore, InstancesAreSeparateAndClearAlone) {
    test::TempDir dir;
    auto store = KvStore::open(dbPath(dir));
    ASSERT_FALSE(store->inMemory());
    store->set("default", "a", "1");
    store->set("default", "b", "2");
    store->set("server-config", "custom-server-url", "https://relay.test");
    store->set("defaultx", "a", "other instance with a common prefix");
    EXPECT_EQ(store->get("default", "a"), "1");
    store->set("default", "a", "updated");
    EXPECT_EQ(store->get("default", "a"), "updated");

    store->clear("default");
    EXPECT_EQ(store->get("default", "a"), std::nullopt);
    EXPECT_EQ(store->get("default", "b"), std::nullopt);
    EXPECT_EQ(store->get("server-config", "custom-server-url"), "https://relay.test");
    EXPECT_EQ(store->get("defaultx", "a"), "other instance with a common prefix");

    EXPECT_THROW(store->set("default", "a\\b", "x"), persistence::StoreError);
    EXPECT_THROW(store->set("de\\fault", "a", "x"), persistence::StoreError);
    EXPECT_EQ(store->get("default", "a\\b"), std::nullopt);

    // take returns the value and removes it, so a second take of the same key finds nothing.
    store->set("default", "t", "once");
    EXPECT_EQ(store->take("default", "t"), "once");
    EXPECT_EQ(store->take("default", "t"), std::nullopt);
}

// stat must succeed for the "-wal" and "-shm" files while the store is open, which also shows the
// store runs in WAL mode.
TEST(KvStore, SurvivesReopenInWalModeWithPrivateFiles) {
    test::TempDir dir;
    {
        auto store = KvStore::open(dbPath(dir));
        store->set("default", "k", "kept");
        // While open, the WAL holds the write; it must be private too.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            struct stat st {};
            ASSERT_EQ(::stat((dbPath(dir) + suffix).c_str(), &st), 0) << suffix;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
        }
    }
    // A file left with wider permissions is narrowed on open.
    ::chmod(dbPath(dir).c_str(), 0644);
    auto store = KvStore::open(dbPath(dir));
    EXPECT_EQ(store->get("default", "k"), "kept");
    // The mode left from the chmod above is 0644; the reopen must narrow it back to 0600.
    struct stat st {};
    ::stat(dbPath(dir).c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each case damages a populated file in a different way. In every case the open must move the file
// aside and start a fresh file-backed store, not fall back to memory.
TEST(KvStore, DamagedFileIsMovedAsideAndStoreStartsEmpty) {
    struct Case {
        const char* name;
        void (*damage)(const std::string& path);
    };
    const Case cases[] = {
        {"not a database at all",
         [](const std::string& path) { std::ofstream(path, std::ios::binary) << std::string(8192, 'Z'); }},
        {"header overwritten",
         [](const std::string& path) {
             std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
             f.seekp(0);
             f << "garbage garbage garbage garbage!";
         }},
        {"table page header torn",
         [](const std::string& path) {
             std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
             f.seekp(4096);
             f << std::string(64, '\xff');
         }},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        {
            auto store = KvStore::open(dbPath(dir));
            // Forty 2000-byte values fill several pages. With SQLite's default 4096-byte page
            // size, offset 4096 is the start of the second page, where the torn-header case
            // writes.
            for (int i = 0; i < 40; ++i) store->set("default", "key" + std::to_string(i), std::string(2000, 'v'));
        }
        c.damage(dbPath(dir));
        // Cleared so that "moved aside" can only come from this open.
        log::devLog().clear();
        auto store = KvStore::open(dbPath(dir));
        EXPECT_FALSE(store->inMemory()) << c.name;
        // Exactly one copy is moved aside, and the new store at the original path takes writes.
        EXPECT_EQ(damagedFiles(dir).size(), 1u) << c.name;
        EXPECT_TRUE(logHas("moved aside")) << c.name;
        store->set("default", "fresh", "works");
        EXPECT_EQ(store->get("default", "fresh"), "works") << c.name;
    }
}

// The store path's parent "missing" does not exist and cannot be created under that directory. The
// open still succeeds as an in-memory store that supports set and get.
TEST(KvStore, UnusablePathFallsBackToMemory) {
    test::TempDir dir;
    fs::create_directory(dbPath(dir));  // a directory where the file should be
    auto store = KvStore::open(dbPath(dir) + "/missing/deeper");
    EXPECT_TRUE(store->inMemory());
    store->set("default", "k", "v");
    EXPECT_EQ(store->get("default", "k"), "v");
}

// A full disk or a failing drive says nothing about the file's contents: the file
// stays exactly as it is for the next start, and this start runs from memory.
TEST(KvStore, IoErrorsAtOpenKeepTheFileAndRunFromMemory) {
    using Op = test::FaultVfs::Op;
    // FaultVfs makes the given operation fail with the given SQLite code. rollbackJournal cases
    // build the file with plain SQLite, so the store's open has to write to switch the file to
    // WAL, and that write is what fails.
    struct Case {
        const char* name;
        Op op;
        int code;
        bool rollbackJournal;  // a file not yet in WAL mode: opening it writes
    } const cases[] = {
        {"cannot open", Op::Open, SQLITE_CANTOPEN, false},
        {"read error", Op::Read, SQLITE_IOERR_READ, false},
        {"disk full mapping the WAL index", Op::ShmMap, SQLITE_FULL, false},
        {"disk full switching to WAL", Op::Write, SQLITE_FULL, true},
        {"read-only medium", Op::Write, SQLITE_READONLY, true},
    };
    // Whole-file read used to compare the main file before and after the faulty open.
    auto bytesOf = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        if (c.rollbackJournal) {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(dbPath(dir).c_str(), &db), SQLITE_OK);
            // The row key is instance, backslash, key: "default\draft" here is read back later as
            // get("default", "draft"). This is also why a backslash is refused inside either part.
            ASSERT_EQ(sqlite3_exec(db,
                                   "CREATE TABLE kv (k TEXT PRIMARY KEY NOT NULL, v TEXT NOT NULL) WITHOUT ROWID;"
                                   "INSERT INTO kv VALUES ('default\\draft', 'precious');",
                                   nullptr, nullptr, nullptr),
                      SQLITE_OK);
            sqlite3_close(db);
        } else {
            KvStore::open(dbPath(dir))->set("default", "draft", "precious");
        }
        // Snapshot taken after the setup writes; the faulty open must leave these bytes exactly as
        // they are.
        std::string before = bytesOf(dbPath(dir));
        log::devLog().clear();
        {
            // The fault lasts only for this scope. The in-memory store opened under it is
            // destroyed before the checks and before the clean reopen below.
            test::FaultVfs fault(c.op, c.code);
            auto store = KvStore::open(dbPath(dir));
            EXPECT_TRUE(store->inMemory());
            // The memory store starts empty and does not see the file's value.
            EXPECT_EQ(store->get("default", "draft"), std::nullopt);
            store->set("default", "k", "v");  // this run still works
            EXPECT_EQ(store->get("default", "k"), "v");
        }
        EXPECT_TRUE(damagedFiles(dir).empty());
        EXPECT_FALSE(logHas("moved aside"));
        // The log must report the file as left untouched, never as moved aside.
        EXPECT_TRUE(logHas("left untouched"));
        EXPECT_EQ(bytesOf(dbPath(dir)), before);
        // Once the cause is gone, the data is all there.
        EXPECT_EQ(KvStore::open(dbPath(dir))->get("default", "draft"), "precious");
    }
    // Something that is not a file where the store belongs is not moved away either.
    test::TempDir dir;
    // A directory at the store path itself: the open falls back to memory and leaves the directory
    // where it is.
    fs::create_directory(dbPath(dir));
    auto store = KvStore::open(dbPath(dir));
    EXPECT_TRUE(store->inMemory());
    EXPECT_TRUE(fs::is_directory(dbPath(dir)));
    EXPECT_TRUE(damagedFiles(dir).empty());
}

// A writer killed at random moments never leaves a damaged store or a torn value.
TEST(KvStore, KillDuringWritesLeavesAConsistentStore) {
    // Every round reopens the same directory, so each kill lands on a store the earlier rounds
    // already wrote and killed. lastSeen records that at least one round read a counter.
    test::TempDir dir;
    long lastSeen = -1;
    for (int round = 0; round < 4; ++round) {
        int ready[2];
        // The pipe lets the parent wait until the child has written both keys once. Without it, a
        // kill before the first write would leave "counter" missing.
        ASSERT_EQ(::pipe(ready), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            auto store = KvStore::open(dbPath(dir));
            // The child never leaves this loop; only SIGKILL ends it.
            for (long i = 0;; ++i) {
                // Two keys and a long value: a torn write would show as a mismatch.
                std::string value = json::serialize(json::object{{"n", i}, {"pad", std::string(3000 + i % 97, 'p')}});
                store->set("default", "counter", value);
                store->set("default", "mirror", value);
                // Only the first iteration signals, once both keys hold a value.
                if (i == 0) (void)!::write(ready[1], "x", 1);
            }
        }
        ::close(ready[1]);
        char byte;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        ::usleep(20000 + round * 15000);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // Being killed by a signal shows the child was still writing. Had it exited on its own,
        // for example after an exception in the child's open, this assertion fails.
        ASSERT_TRUE(WIFSIGNALED(status));

        auto store = KvStore::open(dbPath(dir));
        ASSERT_FALSE(store->inMemory());
        EXPECT_TRUE(damagedFiles(dir).empty()) << "round " << round;
        auto counter = store->get("default", "counter");
        ASSERT_TRUE(counter.has_value());
        json::value value = json::parse(*counter);
        long n = value.at("n").as_int64();
        // The pad length is tied to n, so a torn value shows as a length mismatch. For example, n
        // = 100 must come with 3000 + 100 % 97 = 3003 bytes.
        EXPECT_EQ(value.at("pad").as_string().size(), static_cast<std::size_t>(3000 + n % 97));
        // The mirror is written after the counter: it is the same value or the one before.
        json::value mirror = json::parse(*store->get("default", "mirror"));
        EXPECT_TRUE(mirror.at("n").as_int64() == n || mirror.at("n").as_int64() == n - 1);
        lastSeen = n;
    }
    EXPECT_GE(lastSeen, 0);
}

// dir is declared before p, so the directory exists when p's initializer opens the store in it.
// raw writes text straight into the "default" instance, bypassing the save methods and their
// encoding.
class DevicePersistenceTest : public ::testing::Test {
protected:
    test::TempDir dir;
    persistence::DevicePersistence p{KvStore::open(dbPath(dir))};
    void raw(std::string_view key, std::string_view text) { p.store().set("default", key, text); }
};

// Each bad text is written under each key in turn: empty, malformed, a JSON value of the wrong
// type, and a bare string. Every load must then return its default.
TEST_F(DevicePersistenceTest, DamagedOrMissingValuesFallBack) {
    for (const char* text : {"", "{not json", "[1,2]", "42", "null", "\"text\""}) {
        SCOPED_TRACE(text);
        raw("settings", text);
        auto s = p.loadSettings();
        EXPECT_EQ(s.settings, settings::settingsDefaults());
        EXPECT_EQ(s.version, std::nullopt);
        raw("local-settings", text);
        EXPECT_EQ(p.loadLocalSettings(), settings::localSettingsDefaults());
        // The theme preference is read from the damaged "local-settings" text, so it too falls
        // back to its default, "adaptive".
        EXPECT_EQ(p.loadThemePreference(), "adaptive");
        raw("pending-settings", text);
        EXPECT_EQ(p.loadPendingSettings(), json::object{});
        raw("profile", text);
        EXPECT_EQ(p.loadProfile(), settings::profileDefaults());
        raw("session-drafts", text);
        EXPECT_EQ(p.loadSessionDrafts(), json::object{});
        raw("session-permission-modes", text);
        EXPECT_EQ(p.loadSessionPermissionModes(), json::object{});
        raw("new-session-draft-v1", text);
        EXPECT_EQ(p.loadNewSessionDraft(), std::nullopt);
    }
    p.clearPersistence();
    EXPECT_EQ(p.loadSettings().settings, settings::settingsDefaults());
    EXPECT_EQ(p.loadNewSessionDraft(), std::nullopt);

    // Stored objects go through their parsers.
    raw("settings", R"({"settings":{"experiments":"yes","other":1},"version":7})");
    auto s = p.loadSettings();
    EXPECT_EQ(s.version, 7);
    EXPECT_EQ(s.settings.at("experiments"), false);
    EXPECT_EQ(s.settings.at("other"), 1);
    raw("pending-settings", R"({"experiments":"yes"})");
    EXPECT_EQ(p.loadPendingSettings(), json::object{});
    raw("session-drafts", R"({"s1":"text","s2":"","s3":5})");
    EXPECT_EQ(p.loadSessionDrafts(), json::parse(R"({"s1":"text"})"));
    raw("new-session-draft-v1", R"({"agentType":"other","sessionType":"x","updatedAt":3})");
    auto draft = p.loadNewSessionDraft();
    ASSERT_TRUE(draft);
    // Unrecognised agentType and sessionType values are replaced by the fixed values checked here,
    // not rejected.
    EXPECT_EQ(draft->at("agentType"), "claude");
    EXPECT_EQ(draft->at("sessionType"), "simple");
}

TEST_F(DevicePersistenceTest, RoundTripsEveryKey) {
    auto settings = settings::applySettings(settings::settingsDefaults(), json::parse(R"({"experiments":true})").as_object());
    // The version is stored alongside the settings, and a std::nullopt version reads back as
    // absent.
    p.saveSettings(settings, 12);
    EXPECT_EQ(p.loadSettings().settings, settings);
    EXPECT_EQ(p.loadSettings().version, 12);
    p.saveSettings(settings, std::nullopt);
    EXPECT_EQ(p.loadSettings().version, std::nullopt);

    auto local = settings::localSettingsParse(json::parse(R"({"themePreference":"dark","x":1})"));
    p.saveLocalSettings(local);
    EXPECT_EQ(p.loadLocalSettings(), local);
    // The theme preference comes out of the local settings saved just before.
    EXPECT_EQ(p.loadThemePreference(), "dark");

    p.savePendingSettings(json::parse(R"({"viewInline":true})").as_object());
    EXPECT_EQ(p.loadPendingSettings(), json::parse(R"({"viewInline":true})"));

    auto profile = settings::profileParse(json::parse(R"({"id":"u1","firstName":"Ada"})"));
    p.saveProfile(profile);
    EXPECT_EQ(p.loadProfile(), profile);

    p.saveSessionDrafts(json::parse(R"({"a":"draft","b":""})").as_object());
    // On save, an empty draft is dropped; the same holds for a "default" permission mode.
    EXPECT_EQ(p.loadSessionDrafts(), json::parse(R"({"a":"draft"})"));
    p.saveSessionPermissionModes(json::parse(R"({"a":"plan","b":"default"})").as_object());
    EXPECT_EQ(p.loadSessionPermissionModes(), json::parse(R"({"a":"plan"})"));

    auto draft = *settings::newSessionDraftRead(json::parse(R"({"input":"hello","agentType":"gemini"})"), 99);
    p.saveNewSessionDraft(draft);
    EXPECT_EQ(p.loadNewSessionDraft(), draft);
    p.clearNewSessionDraft();
    EXPECT_EQ(p.loadNewSessionDraft(), std::nullopt);
}

// Ids are "temp_" followed by parts whose last one, after the final underscore, is nine characters
// from 0-9 and a-z. A second text gets a different id, each text can be read only once, and an id
// holding a backslash finds nothing.
TEST_F(DevicePersistenceTest, TempTextIsReadOnce) {
    auto id = p.storeTempText("selected text");
    EXPECT_TRUE(id.starts_with("temp_"));
    auto random = id.substr(id.rfind('_') + 1);
    EXPECT_EQ(random.size(), 9u);
    for (char c : random) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'));
    EXPECT_NE(p.storeTempText("other"), id);
    EXPECT_EQ(p.retrieveTempText(id), "selected text");
    EXPECT_EQ(p.retrieveTempText(id), std::nullopt);
    EXPECT_EQ(p.retrieveTempText("bad\\id"), std::nullopt);
}

// Temporary texts are decrypted conversation: none reaches the file, and those an
// earlier version left there are removed when the store opens.
TEST(DevicePersistenceTempText, StaysInMemoryAndOldOnesAreRemoved) {
    test::TempDir dir;
    {
        // The store is written directly, before any DevicePersistence opens it, to set up
        // leftovers.
        auto store = KvStore::open(dbPath(dir));
        store->set("default", "temp_text_temp_1_abcdefghi", "left behind");
        store->set("default", "temp_textual", "kept");
        store->set("default", "session-drafts", "{}");
    }
    persistence::DevicePersistence p{KvStore::open(dbPath(dir))};
    // Only keys of the form "temp_text_" followed by an id are removed. "temp_textual" lacks the
    // underscore after "temp_text" and is kept, as is an unrelated key.
    EXPECT_EQ(p.store().get("default", "temp_text_temp_1_abcdefghi"), std::nullopt);
    EXPECT_EQ(p.store().get("default", "temp_textual"), "kept");
    EXPECT_EQ(p.store().get("default", "session-drafts"), "{}");
    EXPECT_EQ(p.retrieveTempText("temp_1_abcdefghi"), std::nullopt);

    auto id = p.storeTempText("secret selection");
    // The search covers every file in the directory, the WAL included, so the text never reached
    // disk at all.
    EXPECT_EQ(allBytesIn(dir).find("secret selection"), std::string::npos);
    p.clearPersistence();
    // clearPersistence also drops the texts held in memory.
    EXPECT_EQ(p.retrieveTempText(id), std::nullopt);
}

// clearPersistence wipes the default instance, the profile and the temporary texts, but leaves the
// "server-config" instance alone.
TEST_F(DevicePersistenceTest, ClearLeavesServerConfiguration) {
    p.store().set("server-config", "custom-server-url", "https://relay.test");
    p.saveProfile(settings::profileParse(json::parse(R"({"id":"u"})")));
    p.storeTempText("x");
    p.clearPersistence();
    EXPECT_EQ(p.loadProfile(), settings::profileDefaults());
    EXPECT_EQ(p.store().get("server-config", "custom-server-url"), "https://relay.test");
}

namespace {

// The secrets sit at several depths: top level, inside profile configs and inside environment
// variables. The empty variable value checks that "" survives unsealing. The base URL is not a
// secret and must stay readable on disk.
constexpr const char* kSecretSettings = R"({
  "inferenceOpenAIKey": "sk-inference-SECRET1",
  "profiles": [{
    "id": "p1", "name": "Mine",
    "anthropicConfig": {"authToken": "anthropic-SECRET2", "baseUrl": "https://api.example.test"},
    "openaiConfig": {"apiKey": "openai-SECRET3"},
    "environmentVariables": [{"name": "MY_TOKEN", "value": "env-SECRET4"}, {"name": "EMPTY", "value": ""}]
  }]
})";

// A 32-byte secret made of one repeated byte. Fills 1 and 2 give the two different account secrets
// the tests switch between.
std::array<unsigned char, 32> accountSecret(unsigned char fill) {
    std::array<unsigned char, 32> s{};
    s.fill(fill);
    return s;
}

}  // namespace

TEST_F(DevicePersistenceTest, SecretsInSettingsAreSealedOnDisk) {
    // Settings are sealed only once a key is set on the sealer.
    p.sealer().setKey(persistence::deriveSealingKey(accountSecret(1)));
    auto settings = settings::settingsParse(json::parse(kSecretSettings));
    p.saveSettings(settings, 3);
    p.savePendingSettings(json::parse(R"({"inferenceOpenAIKey":"sk-pending-SECRET5"})").as_object());

    std::string disk = allBytesIn(dir);
    for (const char* secret : {"SECRET1", "SECRET2", "SECRET3", "SECRET4", "SECRET5"})
        EXPECT_EQ(disk.find(secret), std::string::npos) << secret;
    EXPECT_NE(disk.find("https://api.example.test"), std::string::npos);  // only secrets are sealed

    // Loading with the same key restores every secret, so the loaded settings equal the saved
    // ones.
    EXPECT_EQ(p.loadSettings().settings, settings);
    EXPECT_EQ(p.loadPendingSettings().at("inferenceOpenAIKey"), "sk-pending-SECRET5");

    // Another account's key cannot open them: the secrets are dropped, the rest stays.
    p.sealer().setKey(persistence::deriveSealingKey(accountSecret(2)));
    log::devLog().clear();
    auto other = p.loadSettings().settings;
    // Under a different key, each secret that fails to open is dropped. The top-level key reads as
    // null, a nested one is removed, and the empty value stays "". The log reports the failure
    // without showing any secret.
    EXPECT_TRUE(other.at("inferenceOpenAIKey").is_null());
    auto& profile = other.at("profiles").as_array().at(0).as_object();
    EXPECT_FALSE(profile.at("anthropicConfig").as_object().contains("authToken"));
    EXPECT_EQ(profile.at("anthropicConfig").at("baseUrl"), "https://api.example.test");
    EXPECT_EQ(profile.at("environmentVariables").at(0).at("value"), "");
    EXPECT_TRUE(logHas("could not be decrypted"));
    for (auto& line : log::devLog().lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos);
}

TEST_F(DevicePersistenceTest, WithoutAKeySecretsAreLeftOutNotWrittenInClear) {
    auto settings = settings::settingsParse(json::parse(kSecretSettings));
    // With no key set the secrets are omitted from what is stored. On load the top-level one is
    // null, while non-secret fields such as the profile name remain.
    p.saveSettings(settings, 1);
    std::string disk = allBytesIn(dir);
    for (const char* secret : {"SECRET1", "SECRET2", "SECRET3", "SECRET4"})
        EXPECT_EQ(disk.find(secret), std::string::npos) << secret;
    auto loaded = p.loadSettings().settings;
    EXPECT_TRUE(loaded.at("inferenceOpenAIKey").is_null());
    EXPECT_EQ(loaded.at("profiles").at(0).at("name"), "Mine");

    // A value stored in clear by an older build reads as it is.
    raw("settings", R"({"settings":{"inferenceOpenAIKey":"plain-old"},"version":1})");
    EXPECT_EQ(p.loadSettings().settings.at("inferenceOpenAIKey"), "plain-old");
}

TEST_F(DevicePersistenceTest, OutboxEntriesAreSealedKeptInOrderAndGoWithTheAccount) {
    using Entry = persistence::DevicePersistence::OutboxEntry;
    // Builds an entry from session id, local id, content, record, createdAt (1'700'000'000'000
    // plus order) and order. Its content and record text are derived from the order and text, so
    // disk scans and loads can be matched to it.
    auto entry = [](std::string localId, std::int64_t order, std::string text) {
        return Entry{"session-1", std::move(localId), "ciphertext-" + std::to_string(order),
                     json::object{{"role", "user"}, {"content", {{"type", "text"}, {"text", std::move(text)}}}},
                     1'700'000'000'000.0 + static_cast<double>(order), order};
    };
    // Without a key nothing is written: the text would be in clear.
    EXPECT_FALSE(p.saveOutboxEntry(entry("l-0", 0, "UNSEALED-TEXT")));
    p.sealer().setKey(persistence::deriveSealingKey(accountSecret(1)));
    // A local id holding a backslash is refused, even with a key set.
    EXPECT_FALSE(p.saveOutboxEntry(entry("bad\\id", 1, "x")));
    // Saved out of key order: they come back in sending order.
    ASSERT_TRUE(p.saveOutboxEntry(entry("z-first", 1, "FIRST-TEXT")));
    ASSERT_TRUE(p.saveOutboxEntry(entry("a-second", 2, "SECOND-TEXT")));
    ASSERT_TRUE(p.saveOutboxEntry(entry("m-third", 3, "THIRD-TEXT")));

    const std::string disk = allBytesIn(dir);
    // Not only the message text but also the content and the session id are absent from the files,
    // so each entry is stored sealed as a whole.
    for (const char* text : {"UNSEALED-TEXT", "FIRST-TEXT", "SECOND-TEXT", "ciphertext-", "session-1"})
        EXPECT_EQ(disk.find(text), std::string::npos) << text;

    auto loaded = p.loadOutbox();
    ASSERT_EQ(loaded.size(), 3u);
    // Entries come back sorted by their order field (1, 2, 3), not by local id, which would put
    // "a-second" first.
    EXPECT_EQ(loaded[0].localId, "z-first");
    EXPECT_EQ(loaded[1].localId, "a-second");
    EXPECT_EQ(loaded[0].record, entry("z-first", 1, "FIRST-TEXT").record);
    EXPECT_EQ(loaded[0].content, "ciphertext-1");
    // createdAt 1'700'000'000'000.0 + 1 gives ...001.0 for order 1.
    EXPECT_EQ(loaded[0].createdAt, 1'700'000'000'001.0);
    p.removeOutboxEntries({"a-second"});
    ASSERT_EQ(p.loadOutbox().size(), 2u);

    // A value moved to another entry's key does not open there.
    raw("outbox:moved", *p.store().get("default", "outbox:z-first"));
    EXPECT_EQ(p.loadOutbox().size(), 2u);
    EXPECT_EQ(p.store().get("default", "outbox:moved"), std::nullopt);

    // Another account's key opens none of them; they are removed, not kept forever.
    p.sealer().setKey(persistence::deriveSealingKey(accountSecret(2)));
    // Under another account's key no entry opens, and all of them are deleted from the store as
    // well as left out of the result.
    EXPECT_TRUE(p.loadOutbox().empty());
    EXPECT_TRUE(p.store().entries("default", "outbox:").empty());

    // Sign-out clears the default instance, the outbox with it.
    ASSERT_TRUE(p.saveOutboxEntry(entry("l-4", 4, "x")));
    p.clearPersistence();
    EXPECT_TRUE(p.store().entries("default", "outbox:").empty());
}
