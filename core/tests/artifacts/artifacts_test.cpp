// Artifacts: the envelopes and what reads as absent, the store's list
// replacement, pushed updates, and two signed-in apps against the testbed
// relay and a simulated device of the same account.
#include "app/core_app.hpp"
#include "artifacts/records.hpp"
#include "artifacts/service.hpp"
#include "crypto/primitives.hpp"
#include "encoding/base64.hpp"
#include "net/loop.hpp"
#include "support/testbed_process.hpp"
#include "sync/testbed_account.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace quorvel::test {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using artifacts::Header;
using namespace std::chrono_literals;

// A fresh account encryption over a random key, so each test has its own secret.
crypto::Encryption account() { return crypto::Encryption::create(crypto::randomKey()); }

// "<absent>" when it does not open, "<null>" when its body is not a text.
std::string bodyText(const crypto::Encryptor& enc, std::string_view envelope) {
    // decryptBody gives an optional of an optional: the outer one is empty when the envelope does
    // not open, and the inner one is empty when the body is not a text.
    const auto body = artifacts::decryptBody(enc, envelope);
    if (!body) return "<absent>";
    return *body ? **body : "<null>";
}

std::string sealRaw(const crypto::Key& key, std::string_view plaintext) {
    // An AES-GCM envelope around plaintexts that are not what a writer would produce.
    const crypto::AES256Encryption enc(key);
    // The plaintext is parsed first, so it must be valid JSON.
    const auto sealed = enc.encryptValue(json::parse(plaintext));
    return encoding::encodeBase64(sealed);
}

TEST(ArtifactEnvelopes, HeadersAndBodiesOpenOnlyWhatTheyShould) {
    const auto key = crypto::randomKey();
    const crypto::AES256Encryption enc(key);
    // A header with every field set: a title, a sessions array and draft true. The empty Header
    // then checks that the all-absent case survives the round trip too.
    const Header full{"Plan", json::value(json::array{"s1"}), json::value(true)};
    EXPECT_EQ(artifacts::decryptHeader(enc, artifacts::encryptHeader(enc, full)), full);
    EXPECT_EQ(artifacts::decryptHeader(enc, artifacts::encryptHeader(enc, Header{})), Header{});
    EXPECT_EQ(bodyText(enc, artifacts::encryptBody(enc, "text")), "text");
    EXPECT_EQ(bodyText(enc, artifacts::encryptBody(enc, std::nullopt)), "<null>");

    // The envelope is 0x00 | IV 12 | ciphertext | tag 16 over the compact JSON.
    const auto bytes = encoding::decodeBase64(artifacts::encryptBody(enc, std::nullopt));
    // One version byte, 12 IV bytes and 16 tag bytes make 29, and GCM ciphertext is as long as its
    // plaintext, so `{"body":null}` (13 characters) gives 42 bytes.
    EXPECT_EQ(bytes.size(), 29 + std::string_view(R"({"body":null})").size());
    EXPECT_EQ(bytes[0], 0);

    struct Case {
        const char* name;
        std::string envelope;
        bool header;  // opens as a header
        std::optional<std::string> title;
    };
    const crypto::AES256Encryption other(crypto::randomKey());
    auto flipped = encoding::decodeBase64(artifacts::encryptHeader(enc, full));
    // Only the leading version byte changes; the IV, ciphertext and tag stay intact, so the
    // refusal can stem only from that byte.
    flipped[0] = 1;
    // A header opens without a title, or with a non-text title, and its title is then none. A
    // non-object plaintext, another key, bad Base64 and an empty envelope all fail to open.
    const Case cases[] = {
        {"title not a text", sealRaw(key, R"({"title":42})"), true, std::nullopt},
        {"no title", sealRaw(key, R"({"draft":false})"), true, std::nullopt},
        {"not an object", sealRaw(key, R"("title")"), false, std::nullopt},
        {"other key", artifacts::encryptHeader(other, full), false, std::nullopt},
        {"version byte", encoding::encodeBase64(flipped), false, std::nullopt},
        {"not base64", "@@@", false, std::nullopt},
        {"empty", "", false, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto h = artifacts::decryptHeader(enc, c.envelope);
        EXPECT_EQ(h.has_value(), c.header) << c.name;
        if (h) {
            EXPECT_EQ(h->title, c.title) << c.name;
        }
    }
    // A non-text body opens as a null body, while a non-object plaintext or the wrong key does not
    // open at all.
    EXPECT_EQ(bodyText(enc, sealRaw(key, R"({"body":7})")), "<null>");
    EXPECT_EQ(bodyText(enc, sealRaw(key, "[1]")), "<absent>");
    EXPECT_EQ(bodyText(other, artifacts::encryptBody(enc, "text")), "<absent>");
}

TEST(ArtifactRecords, ServerRecordsAndUpdatesReadAsTheStoreKeepsThem) {
    const auto enc = account();
    const auto key = crypto::randomKey();
    const crypto::AES256Encryption sealer(key);
    // The artifact's own key is wrapped with the account encryption; the test pins the wrapped
    // size at 105 bytes.
    const auto wrapped = encoding::encodeBase64(enc.encryptEncryptionKey(key));
    EXPECT_EQ(encoding::decodeBase64(wrapped).size(), 105u);
    json::object server{{"id", "a1"},
                        {"header", artifacts::encryptHeader(sealer, Header{"T", json::value("x"), std::nullopt})},
                        {"headerVersion", 3},
                        {"body", artifacts::encryptBody(sealer, "B")},
                        {"bodyVersion", 5},
                        {"dataEncryptionKey", wrapped},
                        {"seq", 9},
                        {"createdAt", 100},
                        {"updatedAt", 200}};

    // The third argument says whether the body is loaded. False mirrors a list answer, so the
    // record has no body key.
    auto listed = artifacts::openServerRecord(server, enc, false);
    ASSERT_TRUE(listed);
    EXPECT_FALSE(listed->record.contains("body"));  // a list carries none: not loaded
    EXPECT_EQ(listed->record.at("title"), "T");
    EXPECT_EQ(listed->record.at("sessions"), "x");
    EXPECT_FALSE(listed->record.contains("draft"));
    auto loaded = artifacts::openServerRecord(server, enc, true);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->record.at("body"), "B");
    EXPECT_EQ(loaded->record.at("isDecrypted"), true);

    // A header that does not open is listed untitled; a key that does not open is not listed.
    auto damaged = server;
    // The header is sealed with an unrelated key, while the data key still unwraps.
    damaged["header"] = artifacts::encryptHeader(crypto::AES256Encryption(crypto::randomKey()), Header{"T", std::nullopt, std::nullopt});
    auto untitled = artifacts::openServerRecord(damaged, enc, false);
    ASSERT_TRUE(untitled);
    EXPECT_EQ(untitled->record.at("title"), nullptr);
    EXPECT_EQ(untitled->record.at("isDecrypted"), false);
    // "AAAA" decodes but does not unwrap, "@@" is not Base64, and "" is empty. Each of them keeps
    // the whole record out of the list.
    for (const char* badKey : {"AAAA", "@@", ""}) {
        auto foreign = server;
        foreign["dataEncryptionKey"] = badKey;
        EXPECT_FALSE(artifacts::openServerRecord(foreign, enc, false)) << badKey;
    }
    // A record without versions, seq and timestamps is refused too, although its header and key
    // would open.
    EXPECT_FALSE(artifacts::openServerRecord(
        json::object{{"id", "a1"}, {"header", server["header"]}, {"dataEncryptionKey", wrapped}}, enc, false));

    // A body-only update leaves the header and its version alone.
    json::object bodyOnly{{"artifactId", "a1"},
                          {"body", {{"value", artifacts::encryptBody(sealer, "B2")}, {"version", 6}}}};
    // seq 10 and updatedAt 300 come from the call's own arguments, not from the update object.
    const auto next = artifacts::applyArtifactUpdate(loaded->record, key, bodyOnly, 10, 300);
    EXPECT_EQ(next.at("title"), "T");
    EXPECT_EQ(next.at("sessions"), "x");
    EXPECT_EQ(next.at("headerVersion"), 3);
    EXPECT_EQ(next.at("body"), "B2");
    EXPECT_EQ(next.at("bodyVersion"), 6);
    EXPECT_EQ(next.at("seq"), 10);
    EXPECT_EQ(next.at("updatedAt"), 300);
}

// A store bound to the io_context's executor, with every other option left at its default.
store::Store::Options storeOptions(asio::io_context& io) {
    store::Store::Options o;
    o.executor = io.get_executor();
    return o;
}

// A record shaped the way the store holds a listed artifact, without a body. Callers add a body to
// mark it as loaded.
json::object listed(std::string id, std::int64_t bodyVersion) {
    return {{"id", std::move(id)}, {"title", "t"}, {"headerVersion", 1}, {"bodyVersion", bodyVersion},
            {"seq", 1},           {"createdAt", 1}, {"updatedAt", 1},    {"isDecrypted", true}};
}

TEST(ArtifactStore, AListIsTheWholeSetExceptWhatChangedHereSinceItWasAskedFor) {
    asio::io_context io;
    store::Store store(storeOptions(io));
    auto withBody = listed("kept", 2);
    withBody["body"] = "loaded";
    store.addArtifact(withBody);
    auto stale = listed("stale", 1);
    stale["body"] = "old";
    store.addArtifact(stale);
    store.addArtifact(listed("gone", 1));
    // Passing the current artifactsVersion means nothing changed locally since the list was asked
    // for, so the list decides the whole set.
    store.applyArtifacts({listed("kept", 2), listed("stale", 2)}, store.artifactsVersion());
    const auto& a = store.artifacts();
    EXPECT_EQ(a.count("gone"), 0u);  // deleted elsewhere while this device was away
    EXPECT_EQ(a.at("kept").at("body"), "loaded");  // same body version: nothing to load again
    EXPECT_FALSE(a.at("stale").contains("body"));  // newer body on the relay: loaded on the next view

    // Written and deleted here while a list travelled: the list does not undo either.
    const auto asked = store.artifactsVersion();
    store.addArtifact(listed("new", 1));
    store.deleteArtifact("kept");
    // The list still names kept and lacks new, yet the store keeps both the local delete and the
    // local create.
    store.applyArtifacts({listed("kept", 2)}, asked);
    EXPECT_EQ(store.artifacts().count("new"), 1u);
    EXPECT_EQ(store.artifacts().count("kept"), 0u);
    // A later list decides again.
    store.applyArtifacts({listed("kept", 2)}, store.artifactsVersion());
    EXPECT_EQ(store.artifacts().count("new"), 0u);
    EXPECT_EQ(store.artifacts().count("kept"), 1u);
}

// ---- two apps of one account against the testbed relay

struct Client {
    // A data directory for each client, so the two apps share no device state.
    TempDir dir;
    // An in-memory credential store; the constructor writes the account credentials into it before
    // any call is made.
    std::shared_ptr<auth::FakeCredentialStore> keyring = std::make_shared<auth::FakeCredentialStore>();
    asio::io_context& io;
    std::unique_ptr<app::CoreApp> core;
    // The handle from bridge().connect. Replies come through handle's callback, and the connect
    // callback throws pushed messages away.
    bridge::ClientId client = 0;
    // The request id, raised by one for each call.
    int nextId = 1;

    Client(asio::io_context& context, const std::string& relayUrl, const std::string& token, const std::string& secret)
        : io(context) {
        // Built before the credentials are written; the app only reads them once a call such as
        // "hello" arrives.
        core = std::make_unique<app::CoreApp>(io.get_executor(), app::HostInfo{"browser", {}},
                                              device::DeviceState::Options{dir.path(), keyring});
        core->setServerUrlSource([relayUrl] { return relayUrl; });
        keyring->write(auth::kCredentialsKey, credentials(token, secret));
        client = core->bridge().connect([](std::string) {});
    }
    // Stops sync and runs the loop briefly so pending work can finish. Members are destroyed in
    // reverse order afterwards, so core goes before keyring and dir.
    ~Client() {
        core->stopSync();
        runFor(io, 20ms);
    }
    // Sends one request and drives the shared io_context until the reply arrives or 30 seconds
    // pass. On timeout the test fails and the call gives null.
    json::value call(std::string_view method, json::value params = json::object{}) {
        std::optional<std::string> reply;
        json::object request{{"id", nextId++}, {"method", method}, {"params", std::move(params)}};
        core->bridge().handle(client, json::serialize(request), [&](std::string r) { reply = std::move(r); });
        EXPECT_TRUE(runUntil(io, [&] { return reply.has_value(); }, 30s)) << method;
        return reply ? json::parse(*reply) : json::value(nullptr);
    }
    // An error reply fails the test and gives null, so the caller can go on.
    json::value result(std::string_view method, json::value params = json::object{}) {
        auto reply = call(method, std::move(params));
        EXPECT_TRUE(reply.as_object().contains("result")) << method << ": " << json::serialize(reply);
        return reply.as_object().contains("result") ? reply.at("result") : json::value(nullptr);
    }
    // The pointer points into the store's map and is only good until the store next changes.
    const json::object* artifact(const std::string& id) const {
        const auto& a = core->store()->artifacts();
        auto it = a.find(id);
        return it == a.end() ? nullptr : &it->second;
    }
    // Gives the first artifact whose title is exactly this string. Untitled records, whose title
    // is null, never match.
    const json::object* titled(std::string_view title) const {
        for (const auto& [id, a] : core->store()->artifacts())
            if (const auto* t = a.if_contains("title"); t && t->is_string() && t->get_string() == title) return &a;
        return nullptr;
    }
    // False until the store exists and reports its data ready.
    bool ready() const { return core->store() && core->store()->isDataReady(); }
};

json::object baseOf(const json::object& a) {
    // title, body and headerVersion must be present, since at throws otherwise. sessions, draft
    // and bodyVersion are copied only when the record has them.
    json::object base{{"title", a.at("title")}, {"body", a.at("body")}, {"headerVersion", a.at("headerVersion")}};
    for (const char* k : {"sessions", "draft", "bodyVersion"})
        if (const auto* v = a.if_contains(k)) base[k] = *v;
    return base;
}

std::string fileText(const std::string& path) {
    // Reads the whole file as bytes; a file that does not open gives an empty string.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Two artifacts written by the simulated device, the second of them marked as a draft.
const char* const kArtifactScenario = R"({
  "name": "notes", "projects": [], "sessions": [],
  "artifacts": [
    { "title": "From the device", "body": "Written **elsewhere**" },
    { "title": "Hidden draft", "body": "Not listed", "draft": true }
  ]
})";

TEST(ArtifactsRelay, TwoAppsCreateEditConflictAndDeleteWithoutTheRelaySeeingClearText) {
    TestRelay relay;
    asio::io_context io;
    const std::string secret = randomSecret();
    // Both tokens come from the same secret, so the two apps are the same account.
    Client a(io, relay.url(), relayToken(io, relay.url(), secret), secret);
    Client b(io, relay.url(), relayToken(io, relay.url(), secret), secret);

    // Another device of the account (the testbed's own crypto) wrote two artifacts.
    TempDir dir;
    // The temporary stream flushes and closes the file at the end of this statement, before the
    // machine reads it.
    std::ofstream(dir.path() + "/notes.json") << kArtifactScenario;
    TestMachine::Options o;
    o.relayUrl = relay.url();
    o.secret = secret;
    o.scenario = dir.path() + "/notes.json";
    TestMachine machine(o);
    // Waiting for the scenario makes both artifacts exist on the relay before the apps sync.
    ASSERT_TRUE(machine.waitScenarioDone()) << machine.logTail();

    a.call("hello");
    b.call("hello");
    // Ready alone is not enough, so the loop also waits until each store holds one of the device's
    // artifacts.
    ASSERT_TRUE(runUntil(io, [&] { return a.ready() && b.ready() && a.titled("From the device") && b.titled("Hidden draft"); }, 30s));
    const std::string deviceId(a.titled("From the device")->at("id").as_string());
    const std::string draftId(a.titled("Hidden draft")->at("id").as_string());
    // The store holds both artifacts, but the draft is kept out of visibleArtifacts.
    EXPECT_EQ(a.core->store()->visibleArtifacts().size(), 1u);  // the draft is not listed
    auto fetched = a.result("artifacts.fetch", {{"id", deviceId}});
    EXPECT_EQ(fetched.at("artifact").at("body"), "Written **elsewhere**");

    // Created on A, seen on B with one id.
    const auto created = a.result("artifacts.create", {{"title", "Shared plan"}, {"body", "first draft"}});
    const std::string id(created.at("id").as_string());
    ASSERT_NE(a.artifact(id), nullptr);
    ASSERT_TRUE(runUntil(io, [&] { return b.artifact(id) != nullptr; }, 15s));
    EXPECT_EQ(b.artifact(id)->at("title"), "Shared plan");
    // The two artifacts from the device plus the one just created.
    EXPECT_EQ(a.core->store()->artifacts().size(), 3u);

    // Both editors open on the same versions; A saves first, B's save is refused and writes nothing.
    const auto baseA = baseOf(*a.artifact(id));
    // B takes its base from a fetch and A from its store; both describe the same versions.
    const auto baseB = baseOf(b.result("artifacts.fetch", {{"id", id}}).at("artifact").as_object());
    EXPECT_EQ(a.result("artifacts.update", {{"id", id}, {"title", "Shared plan"}, {"body", "A's text"}, {"base", baseA}})
                  .at("outcome"),
              "saved");
    EXPECT_EQ(a.artifact(id)->at("headerVersion"), baseA.at("headerVersion"));  // body only: header untouched
    EXPECT_EQ(b.result("artifacts.update", {{"id", id}, {"title", "Shared plan"}, {"body", "B's text"}, {"base", baseB}})
                  .at("outcome"),
              "conflict");
    // After the refusal, B's store catches up to the body A saved.
    ASSERT_TRUE(runUntil(io, [&] { return b.artifact(id) && b.artifact(id)->at("body") == "A's text"; }, 15s));
    auto onRelay = a.result("artifacts.fetch", {{"id", id}}).at("artifact");
    EXPECT_EQ(onRelay.at("body"), "A's text");
    // Unchanged fields send nothing.
    EXPECT_EQ(a.result("artifacts.update", {{"id", id}, {"title", "Shared plan"}, {"body", "A's text"},
                                            {"base", baseOf(*a.artifact(id))}})
                  .at("outcome"),
              "unchanged");

    // Retitling keeps the draft mark another client set in the header.
    const auto draftBase = baseOf(b.result("artifacts.fetch", {{"id", draftId}}).at("artifact").as_object());
    // The base fetched on B has draft true, and the save keeps it although the call names only
    // title and body.
    EXPECT_EQ(b.result("artifacts.update", {{"id", draftId}, {"title", "Still a draft"}, {"body", "Not listed"},
                                            {"base", draftBase}})
                  .at("outcome"),
              "saved");
    ASSERT_TRUE(runUntil(io, [&] { return a.titled("Still a draft") != nullptr; }, 15s));
    EXPECT_EQ(a.titled("Still a draft")->at("draft"), true);
    // Now the device artifact and the retitled draft are both counted, while the hidden draft is
    // not.
    EXPECT_EQ(a.core->store()->visibleArtifacts().size(), 2u);

    // A goes offline; B deletes two; A deletes one of them too (the relay no longer has it), then reconnects.
    a.core->socket().disconnect();
    // B deletes only once A has really lost its connection, so A cannot hear about it.
    ASSERT_TRUE(runUntil(io, [&] { return !a.core->socket().hasConnection(); }, 5s));
    b.result("artifacts.delete", {{"id", id}});
    b.result("artifacts.delete", {{"id", deviceId}});
    EXPECT_EQ(b.artifact(id), nullptr);
    // Gives any push time to arrive, which A cannot receive while disconnected.
    runFor(io, 300ms);
    ASSERT_NE(a.artifact(id), nullptr);  // nothing told A yet
    // This targets an artifact the relay has already removed; the test expects it gone locally all
    // the same.
    a.result("artifacts.delete", {{"id", deviceId}});
    EXPECT_EQ(a.artifact(deviceId), nullptr);
    a.core->socket().connect();
    // After reconnecting, A learns of the delete of id that B made while A was away.
    EXPECT_TRUE(runUntil(io, [&] { return a.artifact(id) == nullptr; }, 20s));

    // A gone artifact answers null at once; an unknown one too.
    EXPECT_EQ(a.result("artifacts.fetch", {{"id", id}}).at("artifact"), nullptr);
    EXPECT_EQ(a.call("artifacts.update", {{"id", id}, {"title", "x"}, {"body", nullptr}, {"base", baseA}})
                  .at("error")
                  .at("message"),
              "Artifact not found");

    // What the relay stored never holds a title or body in clear.
    const auto stored = fileText(relay.dbPath()) + fileText(relay.dbPath() + "-wal");
    // A non-empty read shows that the search below runs over real stored data.
    ASSERT_FALSE(stored.empty());
    for (const char* clear : {"Shared plan", "first draft", "A's text", "B's text", "From the device",
                              "Written **elsewhere**", "Still a draft", "Not listed"})
        EXPECT_EQ(stored.find(clear), std::string::npos) << clear;
}

}  // namespace
}  // namespace quorvel::test
