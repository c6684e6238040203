// The outbox across restarts, against the testbed relay: messages the relay
// refused stay on the device (sealed), show again as waiting at the next start
// with or without the relay, and reach the relay exactly once, also when a post
// landed without the app hearing the answer.
#include "support/testbed_process.hpp"
#include "sync/sync_rig.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace quorvel::test {
namespace {

namespace asio = boost::asio;
using Entry = persistence::DevicePersistence::OutboxEntry;

const std::string kNowhere = "http://127.0.0.1:9";

json::value relayAnswer(asio::io_context& io, std::string method, const std::string& url, const std::string& token,
                        std::string body = {}) {
    net::HttpClient http(io.get_executor());
    net::HttpRequest r;
    r.method = std::move(method);
    r.url = url;
    r.headers.emplace_back("Content-Type", "application/json");
    if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
    r.body = std::move(body);
    auto response = await(io, http.request(r));
    if (response.status >= 300) throw std::runtime_error("relay answered " + std::to_string(response.status) + ": " + response.body);
    return json::parse(response.body);
}

std::int64_t repeatedLocalIds(asio::io_context& io, const TestRelay& relay) {
    return relayAnswer(io, "GET", relay.adminUrl() + "/health", "").at("repeatedLocalIds").to_number<std::int64_t>();
}

std::string allBytesIn(const std::string& dir) {
    std::string all;
    for (auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
}

using Shown = std::vector<std::pair<std::string, bool>>;

// The user messages of a session with these texts as shown, oldest first, and whether each waits.
Shown shownUserMessages(store::Store& store, const std::string& sessionId, const std::vector<std::string>& texts) {
    Shown out;
    const auto* entry = store.sessionMessages(sessionId);
    if (!entry) return out;
    for (auto it = entry->messages().rbegin(); it != entry->messages().rend(); ++it)
        if ((*it)->kind == messages::Message::Kind::UserText &&
            std::find(texts.begin(), texts.end(), (*it)->text) != texts.end())
            out.emplace_back((*it)->text, (*it)->pending);
    return out;
}

Shown each(const std::vector<std::string>& texts, bool waiting) {
    Shown out;
    for (const auto& text : texts) out.emplace_back(text, waiting);
    return out;
}

// A relay with one machine that has played the smoke scenario, an account, and
// the folder of one device that starts, stops and starts again.
struct Bench {
    TestRelay relay;
    asio::io_context io;
    std::string secret = randomSecret();
    std::string token = relayToken(io, relay.url(), secret);
    std::unique_ptr<TestMachine> machine;
    TempDir device;
    std::string target;

    Bench() {
        TestMachine::Options o;
        o.relayUrl = relay.url();
        o.secret = secret;
        o.scenario = "smoke";
        o.paceMs = 0;
        o.seed = 3;
        machine = std::make_unique<TestMachine>(o);
        machine->waitOnline();
        if (!machine->waitScenarioDone()) throw std::runtime_error("scenario did not end: " + machine->logTail());
        target = relaySessionIds(io, relay.url(), token).at(0);
    }
    auth::AuthCredentials credentials() const { return {token, secret}; }

    // A client on the device's folder, started as with stored credentials.
    std::unique_ptr<SyncRig> start(const std::string& endpoint, bool firstSignIn = false) {
        auto rig = std::make_unique<SyncRig>(io, endpoint, sync::SyncOptions{}, sync::SyncHooks{}, device.path());
        rig->signIn(credentials(), firstSignIn);
        return rig;
    }

    // Sends `texts` while the relay refuses every post, and stops the client
    // with them unsent; the stored entries, in sending order.
    std::vector<Entry> queueWhileRefused(const std::vector<std::string>& texts) {
        auto rig = start(relay.url(), true);
        if (!runUntil(io, [&] { return rig->engine().encryption()->getSessionEncryption(target) != nullptr; }, 30s))
            throw std::runtime_error("the session did not load");
        relayFault(io, relay.adminUrl(), json::object{{"kind", "http-500"}, {"durationMs", 60000}});
        for (const auto& text : texts) rig->engine().sendMessage(target, text);
        // (until shown: a loaded machine takes its time; a wrong state still fails below)
        runUntil(io, [&] { return shownUserMessages(rig->store(), target, texts) == each(texts, true); }, 10s);
        EXPECT_EQ(rig->engine().outboxSize(target), texts.size());
        EXPECT_EQ(shownUserMessages(rig->store(), target, texts), each(texts, true));
        return rig->state().persistence().loadOutbox();
    }

    void relayAcceptsAgain() { relayAnswer(io, "DELETE", relay.adminUrl() + "/faults", ""); }

    // Starts a client with the relay up and waits until nothing waits any more.
    std::unique_ptr<SyncRig> deliver(const std::vector<std::string>& texts) {
        auto rig = start(relay.url());
        EXPECT_TRUE(runUntil(io, [&] {
            return rig->engine().outboxSize(target) == 0 && rig->state().persistence().loadOutbox().empty() &&
                   shownUserMessages(rig->store(), target, texts) == each(texts, false);
        }, 30s)) << "shown: " << shownUserMessages(rig->store(), target, texts).size();
        return rig;
    }

    // How often each local id is on the relay.
    std::map<std::string, int> onRelay() {
        std::map<std::string, int> count;
        for (const auto& m : relayMessages(io, relay.url(), token, target))
            if (m.localId) ++count[*m.localId];
        return count;
    }
};

TEST(SyncOutbox, RefusedMessagesSurviveRestartsSealedAndArriveOnceInOrder) {
    Bench bench;
    const std::vector<std::string> texts{"OUTBOX-ALPHA words", "OUTBOX-BRAVO", "OUTBOX-CHARLIE"};
    const auto stored = bench.queueWhileRefused(texts);
    ASSERT_EQ(stored.size(), texts.size());

    // Nothing of the texts, nor of the records carrying them, is in clear in the device's files.
    const std::string disk = allBytesIn(bench.device.path());
    for (const auto& text : texts) EXPECT_EQ(disk.find(text), std::string::npos) << text;
    EXPECT_EQ(disk.find(stored[0].content), std::string::npos);

    {
        // The next start cannot reach the relay: the messages are shown again, still waiting.
        auto rig = bench.start(kNowhere);
        runUntil(bench.io, [&] { return shownUserMessages(rig->store(), bench.target, texts) == each(texts, true); }, 10s);
        EXPECT_EQ(rig->engine().outboxSize(bench.target), texts.size());
        EXPECT_EQ(shownUserMessages(rig->store(), bench.target, texts), each(texts, true));
    }

    bench.relayAcceptsAgain();
    auto rig = bench.deliver(texts);
    const auto count = bench.onRelay();
    std::vector<std::string> sentOrder;
    for (const auto& e : stored) sentOrder.push_back(e.localId);
    std::vector<std::string> relayOrder;
    for (const auto& m : relayMessages(bench.io, bench.relay.url(), bench.token, bench.target))
        if (m.localId && std::find(sentOrder.begin(), sentOrder.end(), *m.localId) != sentOrder.end())
            relayOrder.push_back(*m.localId);
    EXPECT_EQ(relayOrder, sentOrder);
    for (const auto& e : stored) EXPECT_EQ(count.count(e.localId) ? count.at(e.localId) : 0, 1) << e.localId;
    EXPECT_EQ(repeatedLocalIds(bench.io, bench.relay), 0);
    // Shown once each (the relay's copies are known by their local ids), none waiting.
    EXPECT_EQ(shownUserMessages(rig->store(), bench.target, texts), each(texts, false));
}

TEST(SyncOutbox, APostThatLandedUnansweredBeforeTheKillIsNotPostedAgain) {
    Bench bench;
    const std::vector<std::string> texts{"landed before the kill", "never posted"};
    const auto stored = bench.queueWhileRefused(texts);
    ASSERT_EQ(stored.size(), 2u);
    bench.relayAcceptsAgain();
    // The first post reached the relay, but its answer never reached the app.
    json::object item{{"localId", stored[0].localId}, {"content", stored[0].content}};
    json::object body;
    body["messages"] = json::array{item};
    relayAnswer(bench.io, "POST", bench.relay.url() + "/v3/sessions/" + bench.target + "/messages", bench.token,
                json::serialize(body));

    auto rig = bench.deliver(texts);
    const auto count = bench.onRelay();
    for (const auto& e : stored) EXPECT_EQ(count.count(e.localId) ? count.at(e.localId) : 0, 1) << e.localId;
    // The relay would answer a repeat with its stored copy; the app must not rely on that.
    EXPECT_EQ(repeatedLocalIds(bench.io, bench.relay), 0);
    EXPECT_EQ(shownUserMessages(rig->store(), bench.target, texts), each(texts, false));
}

}  // namespace
}  // namespace quorvel::test
