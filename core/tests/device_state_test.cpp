/*
 * Tests for the device core, driven through its JSON bridge the way a client would drive it. The
 * Core fixture pairs a temporary data directory and a fake credential store with a CoreApp created
 * lazily on the first call. Records can be written straight into the SQLite key-value store before
 * start-up or read back afterwards. Each call posts a request, runs the io_context until it goes
 * idle, and then returns the result or an object that wraps the error. Published events are
 * collected in order, so tests can check what was announced as well as what was stored. Destroying
 * the app and calling again simulates a restart over the same directory.
 */
#include "app/core_app.hpp"
#include "log/dev_log.hpp"
#include "persistence/kv_store.hpp"
#include "run_sync.hpp"
#include "test_credentials.hpp"
#include "temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

namespace json = boost::json;
using namespace quorvel;

namespace {

using test::b64url;
using test::credentials;
using test::kSecret;
using test::kToken;

// One core with a fake credential store and a private data directory. Stored
// values can be put in place before the first hello.
struct Core {
    // Private data directory; the database and every stored record live under it for this fixture
    // only.
    test::TempDir dir;
    // Shared with DeviceState, so tests can plant credentials, inject failures and inspect writes
    // from outside.
    std::shared_ptr<auth::FakeCredentialStore> keyring = std::make_shared<auth::FakeCredentialStore>();
    boost::asio::io_context io;
    // Null until boot; resetting it and calling again starts a new core over the same directory.
    std::unique_ptr<app::CoreApp> app;
    bridge::ClientId client = 0;
    // Every bridge event this client received, parsed, in arrival order; tests clear it to look
    // only at later events.
    std::vector<json::value> events;
    // Request id; incremented on each call so replies stay distinguishable.
    int nextId = 1;

    std::string dbPath() const { return dir.path() + "/device.sqlite3"; }
    void storeRaw(std::string_view instance, std::string_view key, std::string_view value) {
        // Opens its own store connection per write, so values can be placed before the app exists
        // or alongside it.
        persistence::KvStore::open(dbPath())->set(instance, key, value);
    }
    std::optional<std::string> readRaw(std::string_view instance, std::string_view key) {
        return persistence::KvStore::open(dbPath())->get(instance, key);
    }

    void boot() {
        // Options point DeviceState at the temporary directory and at the shared fake keyring.
        app = std::make_unique<app::CoreApp>(io.get_executor(), app::HostInfo{"browser", {}},
                                             device::DeviceState::Options{dir.path(), keyring});
        // No relay here: a signed-in start must not reach out to the default server.
        app->setServerUrlSource([] { return std::string(); });
        // Events arrive as JSON text and are parsed on receipt; a malformed event would throw
        // inside the callback.
        client = app->bridge().connect([this](std::string e) { events.push_back(json::parse(e)); });
    }

    // The reply of one call: its result, or the error object.
    json::value call(std::string_view method, json::value params = json::object{}) {
        // Boots lazily, so anything stored in the keyring or the database beforehand is what
        // start-up sees.
        if (!app) boot();
        std::optional<std::string> reply;
        json::object request{{"id", nextId++}, {"method", method}, {"params", std::move(params)}};
        app->bridge().handle(client, json::serialize(request), [&](std::string r) { reply = std::move(r); });
        // After a previous run() returns, the context is stopped; without restart the next run()
        // would return at once and no reply would come.
        io.restart();
        // Runs until no work is left, so any async start-up or store writes the request triggered
        // finish before the reply is inspected.
        io.run();
        EXPECT_TRUE(reply) << method;
        // A missing reply has already been reported as a failure; null is returned so the caller's
        // lookups can still run.
        if (!reply) return nullptr;
        json::value parsed = json::parse(*reply);
        // Errors come back wrapped as {"error": ...}, so tests can tell them apart from results
        // with contains("error").
        return parsed.as_object().contains("result") ? parsed.at("result") : json::value{{"error", parsed.at("error")}};
    }

    // Collects the data payload of every recorded event whose name matches, in order.
    std::vector<json::value> eventsNamed(std::string_view name) const {
        std::vector<json::value> out;
        for (auto& e : events)
            if (e.at("event").as_string() == name) out.push_back(e.at("data"));
        return out;
    }
};

}  // namespace

TEST(StartUp, AuthStatusFromTheStoredCredentials) {
    using R = auth::CredentialStore::Read::Status;
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        // When set, the keyring is put into this failure mode before hello.
        std::optional<R> failure;
        const char* status;
        const char* error;  // expected start of the error text; null: no error
    };
    // Unreadable or invalid stored credentials give "failed" with a message, while a keyring that
    // reports Unavailable is treated as signed out without any error.
    const Case cases[] = {
        {"none", std::nullopt, std::nullopt, "signedOut", nullptr},
        {"valid", credentials(kToken, kSecret), std::nullopt, "signedIn", nullptr},
        {"secret of 16 bytes", credentials(kToken, b64url(std::string(16, 'a'))), std::nullopt, "failed",
         "The stored account secret is not 32 bytes"},
        {"malformed token", credentials("only-one-part", kSecret), std::nullopt, "failed", "The stored token is malformed"},
        {"unreadable text", std::string("{{{"), std::nullopt, "failed", "The stored credentials are not readable"},
        {"keyring refuses", std::nullopt, R::Failed, "failed", "The stored credentials could not be read"},
        {"no secret service", std::nullopt, R::Unavailable, "signedOut", nullptr},
    };
    for (const auto& c : cases) {
        Core core;
        if (c.stored) core.keyring->write(auth::kCredentialsKey, *c.stored);
        // The message "locked" is expected to appear only after the fixed error prefix, which is
        // the only part checked.
        if (c.failure) core.keyring->failWith(c.failure, "locked");
        auto hello = core.call("hello");
        auto& auth = hello.at("snapshot").at("auth");
        EXPECT_EQ(auth.at("status"), c.status) << c.name;
        if (c.error) {
            ASSERT_TRUE(auth.at("error").is_string()) << c.name;
            EXPECT_TRUE(auth.at("error").as_string().starts_with(c.error)) << c.name << ": " << auth.at("error");
        } else {
            EXPECT_TRUE(auth.at("error").is_null()) << c.name;
        }
        // Whatever the auth outcome, a fresh core reports default settings, no settings version,
        // and default local settings and profile.
        EXPECT_EQ(hello.at("snapshot").at("settings"), settings::settingsDefaults()) << c.name;
        EXPECT_TRUE(hello.at("snapshot").at("settingsVersion").is_null()) << c.name;
        EXPECT_EQ(hello.at("snapshot").at("localSettings"), settings::localSettingsDefaults()) << c.name;
        EXPECT_EQ(hello.at("snapshot").at("profile"), settings::profileDefaults()) << c.name;
    }
}

TEST(StartUp, RunsOnceAndConcurrentHellosShareIt) {
    Core core;
    core.keyring->write(auth::kCredentialsKey, credentials(kToken, kSecret));
    core.boot();
    std::vector<std::string> replies;
    // All three hellos are queued before the context runs, so they overlap with a single start-up.
    for (int i = 0; i < 3; ++i)
        core.app->bridge().handle(core.client, R"({"id":1,"method":"hello","params":{}})",
                                  [&](std::string r) { replies.push_back(std::move(r)); });
    core.io.run();
    ASSERT_EQ(replies.size(), 3u);
    for (auto& r : replies) EXPECT_EQ(json::parse(r).at("result").at("snapshot").at("auth").at("status"), "signedIn");

    // A reload's hello reports the state the core holds; the keyring is not read again.
    core.keyring->failWith(auth::CredentialStore::Read::Status::Failed, "would fail now");
    EXPECT_EQ(core.call("hello").at("snapshot").at("auth").at("status"), "signedIn");
}

TEST(StartUp, SnapshotCarriesStoredRecordsAndSecretsStayOutOfTheLog) {
    Core core;
    core.keyring->write(auth::kCredentialsKey, credentials(kToken, kSecret));
    core.storeRaw("default", "local-settings", R"({"themePreference":"dark"})");
    core.storeRaw("default", "settings", R"({"settings":{"preferredLanguage":"zh","experiments":true},"version":4})");
    core.storeRaw("default", "profile", R"({"id":"u1","firstName":"Ada"})");
    // Clearing first means the lines checked below come from this start-up only.
    log::devLog().clear();
    auto snapshot = core.call("hello").at("snapshot");
    EXPECT_EQ(snapshot.at("localSettings").at("themePreference"), "dark");
    // The stored language code "zh" is reported as "zh-Hans" after loading.
    EXPECT_EQ(snapshot.at("settings").at("preferredLanguage"), "zh-Hans");
    EXPECT_EQ(snapshot.at("settings").at("experiments"), true);
    // The version stored next to the settings becomes settingsVersion in the snapshot.
    EXPECT_EQ(snapshot.at("settingsVersion"), 4);
    EXPECT_EQ(snapshot.at("profile").at("firstName"), "Ada");

    auto lines = core.call("devlog.get").at("lines").as_array();
    EXPECT_FALSE(lines.empty());
    for (auto& line : lines) {
        // Neither the account secret nor the token may appear in any log line.
        EXPECT_EQ(line.as_string().find(kSecret), std::string::npos);
        EXPECT_EQ(line.as_string().find(kToken), std::string::npos);
    }
}

TEST(Bridge, SettingsApplyPersistsPublishesAndRejectsInvalidDeltas) {
    Core core;
    core.keyring->write(auth::kCredentialsKey, credentials(kToken, kSecret));
    core.call("hello");
    // Drops the events from start-up, so only those caused by settings.apply are counted.
    core.events.clear();

    auto result = core.call("settings.apply", json::object{{"delta", {{"experiments", true}, {"inferenceOpenAIKey", "sk-TOPSECRET"}}}});
    EXPECT_EQ(result.at("settings").at("experiments"), true);
    auto changed = core.eventsNamed("settings.changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].at("settings"), result.at("settings"));
    // A local change carries no server version.
    EXPECT_TRUE(changed[0].at("version").is_null());

    auto stored = json::parse(*core.readRaw("default", "settings"));
    EXPECT_EQ(stored.at("settings").at("experiments"), true);
    // The secret-like field is stored sealed, with a marker prefix, while the reply above still
    // holds plain text.
    EXPECT_TRUE(stored.at("settings").at("inferenceOpenAIKey").as_string().starts_with("qvsealed:1:"));
    // The delta is also queued as a pending upload record.
    auto pending = json::parse(*core.readRaw("default", "pending-settings"));
    EXPECT_EQ(pending.at("experiments"), true);
    // A later apply returns the earlier secret in plain text, so the sealed stored value is opened
    // when it is loaded.
    EXPECT_EQ(core.call("settings.apply", json::object{{"delta", {{"viewInline", true}}}}).at("settings").at("inferenceOpenAIKey"),
              "sk-TOPSECRET");

    core.events.clear();
    // A wrongly typed value, a delta that is not an object, and a missing delta must each be
    // rejected.
    for (json::value bad : {json::value(json::object{{"delta", {{"experiments", "yes"}}}}),
                            json::value(json::object{{"delta", 5}}), json::value(json::object{})}) {
        auto error = core.call("settings.apply", bad);
        EXPECT_TRUE(error.as_object().contains("error")) << bad;
    }
    // Rejected deltas publish nothing and leave the stored settings as they were.
    EXPECT_TRUE(core.eventsNamed("settings.changed").empty());
    EXPECT_EQ(json::parse(*core.readRaw("default", "settings")).at("settings").at("experiments"), true);
}

// A change shown on the device and its record for upload are one write: failing
// either one leaves both as they were, so nothing is shown that is never uploaded.
TEST(Bridge, SettingsChangeAndItsPendingUploadAreWrittenTogether) {
    // Store keys in the kv table combine the instance and the key with a backslash; each pass
    // fails the write to one of the two rows.
    for (const char* failing : {"default\\settings", "default\\pending-settings"}) {
        SCOPED_TRACE(failing);
        Core core;
        core.call("hello");
        // The first change succeeds, so both rows exist and the failing change after the fault
        // would be an UPDATE.
        ASSERT_FALSE(core.call("settings.apply", json::object{{"delta", {{"viewInline", true}}}}).as_object().contains("error"));
        {
            // A second connection plants a fault at one of the two writes.
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open(core.dbPath().c_str(), &db), SQLITE_OK);
            std::string sql;
            // Triggers on both INSERT and UPDATE catch the write whichever statement the store
            // uses for the row.
            for (const char* when : {"INSERT", "UPDATE"})
                sql += std::string("CREATE TRIGGER fail_") + when + " BEFORE " + when + " ON kv WHEN NEW.k = '" + failing +
                       "' BEGIN SELECT RAISE(ABORT, 'injected'); END;";
            ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        }
        core.events.clear();
        EXPECT_TRUE(core.call("settings.apply", json::object{{"delta", {{"experiments", true}}}}).as_object().contains("error"));
        EXPECT_TRUE(core.eventsNamed("settings.changed").empty());
        auto stored = json::parse(*core.readRaw("default", "settings"));
        auto pending = json::parse(*core.readRaw("default", "pending-settings"));
        // The failed change is absent from both rows and no event was sent, while the earlier
        // viewInline change is kept in both.
        EXPECT_EQ(stored.at("settings").at("experiments"), false);
        EXPECT_EQ(stored.at("settings").at("viewInline"), true);
        EXPECT_EQ(pending, json::parse(R"({"viewInline":true})"));
    }
}

TEST(Bridge, LocalSettingsApply) {
    Core core;
    // Unknown keys such as custom are accepted and kept.
    auto result = core.call("localSettings.apply", json::object{{"delta", {{"themePreference", "light"}, {"custom", 1}}}});
    EXPECT_EQ(result.at("localSettings").at("themePreference"), "light");
    EXPECT_EQ(result.at("localSettings").at("custom"), 1);
    EXPECT_EQ(core.eventsNamed("localSettings.changed").back().at("localSettings"), result.at("localSettings"));
    // An unrecognised theme value is rejected, and the stored record keeps the last valid change.
    EXPECT_TRUE(core.call("localSettings.apply", json::object{{"delta", {{"themePreference", "pink"}}}}).as_object().contains("error"));
    EXPECT_EQ(json::parse(*core.readRaw("default", "local-settings")).at("themePreference"), "light");
}

TEST(Bridge, DraftsModesNewSessionDraftAndTempText) {
    Core core;
    // The store writes these (session.updateDraft / updatePermissionMode); empty and default entries are dropped on reading.
    core.storeRaw("default", "session-drafts", R"({"s1":"half a thought","s2":"","s4":7})");
    core.storeRaw("default", "session-permission-modes", R"({"s1":"plan","s3":"default"})");
    auto drafts = core.call("drafts.get");
    EXPECT_EQ(drafts.at("drafts"), json::parse(R"({"s1":"half a thought"})"));
    EXPECT_EQ(drafts.at("permissionModes"), json::parse(R"({"s1":"plan"})"));
    // A numeric session id is rejected.
    EXPECT_TRUE(core.call("session.updateDraft", json::object{{"sessionId", 3}, {"text", "x"}}).as_object().contains("error"));

    EXPECT_TRUE(core.call("newSessionDraft.get").at("draft").is_null());
    core.call("newSessionDraft.save", json::object{{"draft", {{"input", "build it"}, {"agentType", "rust"}, {"updatedAt", 5}}}});
    auto draft = core.call("newSessionDraft.get").at("draft");
    EXPECT_EQ(draft.at("input"), "build it");
    // An agent type that is not recognised is stored as "claude", while the other fields pass
    // through unchanged.
    EXPECT_EQ(draft.at("agentType"), "claude");
    EXPECT_EQ(draft.at("updatedAt"), 5);
    // A draft that is not an object is rejected.
    EXPECT_TRUE(core.call("newSessionDraft.save", json::object{{"draft", "text"}}).as_object().contains("error"));
    core.call("newSessionDraft.clear");
    EXPECT_TRUE(core.call("newSessionDraft.get").at("draft").is_null());

    auto id = core.call("tempText.store", json::object{{"text", "copy me"}}).at("id");
    EXPECT_EQ(core.call("tempText.retrieve", json::object{{"id", id}}).at("text"), "copy me");
    // Retrieving takes the text: a second retrieve with the same id gives null.
    EXPECT_TRUE(core.call("tempText.retrieve", json::object{{"id", id}}).at("text").is_null());
}

TEST(Bridge, LogoutClearsDeviceDataAndCredentialsButNotTheServer) {
    Core core;
    core.keyring->write(auth::kCredentialsKey, credentials(kToken, kSecret));
    // Written under the "server-config" instance, which logout must leave in place.
    core.storeRaw("server-config", "custom-server-url", "https://relay.example.test");
    core.call("hello");
    core.call("settings.apply", json::object{{"delta", {{"experiments", true}}}});
    core.call("localSettings.apply", json::object{{"delta", {{"themePreference", "dark"}}}});
    core.storeRaw("default", "session-drafts", R"({"s1":"t"})");
    core.events.clear();

    // Logout replies with an empty object.
    EXPECT_EQ(core.call("auth.logout"), json::object{});
    EXPECT_EQ(core.keyring->peek(auth::kCredentialsKey), std::nullopt);
    EXPECT_EQ(core.readRaw("server-config", "custom-server-url"), "https://relay.example.test");
    // Settings, local settings, the pending upload and drafts under the "default" instance are all
    // removed.
    for (const char* key : {"settings", "local-settings", "pending-settings", "session-drafts"})
        EXPECT_EQ(core.readRaw("default", key), std::nullopt) << key;
    auto changed = core.eventsNamed("auth.changed");
    ASSERT_EQ(changed.size(), 1u);
    // Exactly one auth.changed event is published, and it carries no error.
    EXPECT_EQ(changed[0], json::parse(R"({"status":"signedOut","error":null})"));

    auto snapshot = core.call("hello").at("snapshot");
    EXPECT_EQ(snapshot.at("auth").at("status"), "signedOut");
    EXPECT_EQ(snapshot.at("settings"), settings::settingsDefaults());
    EXPECT_EQ(snapshot.at("localSettings"), settings::localSettingsDefaults());
}

TEST(Bridge, FailedStartUpCanSignOutAndStartAgain) {
    Core core;
    // The secret is not a valid 32-byte value, so start-up ends in the failed state.
    core.keyring->write(auth::kCredentialsKey, credentials(kToken, "too-short"));
    EXPECT_EQ(core.call("hello").at("snapshot").at("auth").at("status"), "failed");
    // Logout is allowed from the failed state and clears it, so the next hello starts signed out.
    core.call("auth.logout");
    EXPECT_EQ(core.call("hello").at("snapshot").at("auth").at("status"), "signedOut");
}

TEST(Bridge, LogoutReportsACredentialStoreThatRefuses) {
    Core core;
    core.keyring->write(auth::kCredentialsKey, credentials(kToken, kSecret));
    core.call("hello");
    core.keyring->failWith(auth::CredentialStore::Read::Status::Failed, "the keyring is locked");
    auto reply = core.call("auth.logout");
    ASSERT_TRUE(reply.as_object().contains("error"));
    // The keyring's message follows a fixed prefix, and the error is flagged for showing to the
    // user.
    EXPECT_EQ(reply.at("error").at("message"), "Failed to remove credentials: the keyring is locked");
    EXPECT_EQ(reply.at("error").at("user"), true);
}

TEST(Bridge, DeveloperLogLinesArePublishedInBatches) {
    Core core;
    core.call("hello");
    core.events.clear();
    log::devLog().append("sync: one");
    log::devLog().append("sync: two");
    core.io.restart();
    // Lines are published from work posted to the context, so running it delivers both appended
    // lines in one event.
    core.io.run();
    auto appended = core.eventsNamed("devlog.appended");
    ASSERT_EQ(appended.size(), 1u);
    EXPECT_EQ(appended[0].at("lines"), json::parse(R"(["sync: one","sync: two"])"));
}

TEST(SignIn, FailedSaveKeepsTheDeviceSignedOut) {
    Core core;
    core.call("hello");
    core.keyring->failWith(auth::CredentialStore::Read::Status::Failed, "no keyring");
    try {
        // runSync drives the context until the sign-in finishes, and it rethrows the failure.
        test::runSync(core.io, core.app->state().signIn({kToken, kSecret}));
        ADD_FAILURE() << "sign-in reported success";
    } catch (const auth::CredentialsError& e) {
        EXPECT_STREQ(e.what(), "Failed to save credentials: no keyring");
    }
    // A failed credential save leaves the device signed out instead of half signed in.
    EXPECT_EQ(core.app->state().authStatus(), device::AuthStatus::SignedOut);

    // Clears the injected failure, so the retry can store the credentials.
    core.keyring->failWith(std::nullopt, "");
    test::runSync(core.io, core.app->state().signIn({kToken, kSecret}));
    EXPECT_EQ(core.app->state().authStatus(), device::AuthStatus::SignedIn);
    EXPECT_EQ(core.keyring->peek(auth::kCredentialsKey), credentials(kToken, kSecret));
}

TEST(DevLog, KeepsTheLastFiveThousandLinesAndTellsListeners) {
    log::DevLog devlog;
    std::vector<std::string> heard;
    auto id = devlog.addListener([&](const std::string& line) { heard.push_back(line); });
    for (int i = 0; i < 5003; ++i) devlog.append("line " + std::to_string(i));
    auto lines = devlog.lines();
    ASSERT_EQ(lines.size(), 5000u);
    EXPECT_EQ(lines.front(), "line 3");
    EXPECT_EQ(lines.back(), "line 5002");
    // Listeners are told about every line, including those later dropped from the buffer.
    EXPECT_EQ(heard.size(), 5003u);
    devlog.removeListener(id);
    devlog.append("unheard");
    EXPECT_EQ(heard.size(), 5003u);
}

TEST(Bridge, ServerSettingsAndProfileArePersistedAndPublished) {
    Core core;
    core.call("hello");
    core.events.clear();
    // Server-side replacements go through the state directly, without a bridge call; the version
    // given here is kept with the settings.
    core.app->state().replaceSettings(json::parse(R"({"experiments":true,"fromOtherClient":1})"), 9);
    core.app->state().replaceProfile(json::parse(R"({"id":"u1","lastName":"Hopper"})"));
    auto settings = core.eventsNamed("settings.changed");
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0].at("version"), 9);
    // Keys the core does not know are kept as they came from the server.
    EXPECT_EQ(settings[0].at("settings").at("fromOtherClient"), 1);
    auto profile = core.eventsNamed("profile.changed");
    ASSERT_EQ(profile.size(), 1u);
    EXPECT_EQ(profile[0].at("profile").at("lastName"), "Hopper");

    // A restart reads them back.
    core.app.reset();
    auto snapshot = core.call("hello").at("snapshot");
    EXPECT_EQ(snapshot.at("settingsVersion"), 9);
    EXPECT_EQ(snapshot.at("settings").at("experiments"), true);
    EXPECT_EQ(snapshot.at("profile").at("lastName"), "Hopper");
}

TEST(Bridge, ChangelogReadMarkNeverGoesBackAndOutlivesARestart) {
    Core core;
    core.storeRaw("default", "changelog-last-viewed-version", "not a number");
    // A stored value that is not a number reads as version 0.
    EXPECT_EQ(core.call("changelog.lastViewed").at("version"), 0);
    EXPECT_EQ(core.call("changelog.markViewed", json::object{{"version", 5}}).at("version"), 5);
    // A lower version does not move the mark back; the reply still shows 5.
    EXPECT_EQ(core.call("changelog.markViewed", json::object{{"version", 3}}).at("version"), 5);
    // A negative version is rejected.
    EXPECT_TRUE(core.call("changelog.markViewed", json::object{{"version", -1}}).as_object().contains("error"));
    core.app.reset();
    EXPECT_EQ(core.call("changelog.lastViewed").at("version"), 5);
}
