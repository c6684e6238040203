// The realtime channel against the real socket.io server (fixtures/socketio).
#include "loop.hpp"
#include "log/dev_log.hpp"
#include "net/api_socket.hpp"
#include "net/socketio_client.hpp"
#include "net/tls.hpp"
#include "fake_envelope.hpp"
#include "socketio_server.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace quorvel;
using namespace quorvel::test;
namespace asio = boost::asio;
namespace json = boost::json;
using net::SocketStatus;

namespace {

using FakeEncryption = FakeEnvelope;

// Key lookup that knows one session, s1, and one machine, m1. Each hit returns a new
// FakeEncryption and any other id returns null, which the RPC test relies on to get the
// "encryption not found" errors.
struct FakeKeys : net::EncryptionLookup {
    // std::less<> makes the sets transparent, so contains() takes the string_view argument without
    // building a std::string.
    std::set<std::string, std::less<>> sessions{"s1"}, machines{"m1"};
    std::shared_ptr<net::RecordEncryption> sessionEncryption(std::string_view id) override {
        return sessions.contains(id) ? std::make_shared<FakeEncryption>() : nullptr;
    }
    std::shared_ptr<net::RecordEncryption> machineEncryption(std::string_view id) override {
        return machines.contains(id) ? std::make_shared<FakeEncryption>() : nullptr;
    }
};

// What an ApiSocket told its listeners.
struct Probe {
    // Statuses are kept as their toString text so that expectations can compare them with plain
    // string lists.
    std::vector<std::string> statuses;
    int reconnected = 0;
    std::vector<json::value> updates;

    // The status listener is called at once with the current status, which is why every recorded
    // sequence starts with "disconnected".
    void attach(net::ApiSocket& socket) {
        socket.onStatusChange([this](SocketStatus s) { statuses.emplace_back(net::toString(s)); });
        socket.onReconnected([this] { ++reconnected; });
        socket.onMessage("update", [this](const json::value& v) { updates.push_back(v); });
    }
};

// Awaits the operation on the loop and returns the exception text, or "(no error)" when it
// completes, so a failed expectation prints what actually happened.
template <class Op>
std::string errorOf(asio::io_context& io, Op op) {
    try {
        await(io, op());
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

using Strings = std::vector<std::string>;

// All tests share one fixture server process. SetUp resets its state and sets the accepted token
// to token-1, so counts such as handshakes start from zero in each test.
struct RealtimeTest : ::testing::Test {
    asio::io_context io;
    SocketIoServer& server = SocketIoServer::get();
    net::HttpClient http{io.get_executor()};
    std::shared_ptr<FakeKeys> keys = std::make_shared<FakeKeys>();

    void SetUp() override { control({{"action", "reset"}, {"token", "token-1"}}); }

    // Blocks on the loop until the server answers, and throws on a reply that is not 200.
    json::value control(json::object body) { return server.control(io, http, std::move(body)); }
    json::object state() { return control({{"action", "state"}}).as_object(); }
    // Each handshake the server saw is one entry, accepted or refused, so this counts connection
    // attempts that reached it.
    std::size_t handshakes() { return state().at("handshakes").as_array().size(); }
    // The connection after the first one; upgrades may be listed after it by now.
    static json::object secondConnection(const json::object& st) {
        // Only entries with a "recovered" field count, so listed upgrades do not shift the index.
        // If there is no second one, the test fails and an object with a null "recovered" is
        // returned, so the caller's comparison fails instead of at() throwing.
        int seen = 0;
        for (const auto& c : st.at("connections").as_array())
            if (c.as_object().contains("recovered") && ++seen == 2) return c.as_object();
        ADD_FAILURE() << "no second connection: " << json::serialize(st);
        return {{"recovered", nullptr}};
    }

    // Short reconnection delays keep the suite fast; the product's are the defaults.
    static net::ApiSocket::Options fast() {
        net::ApiSocket::Options o;
        o.reconnectionDelay = std::chrono::milliseconds(100);
        o.reconnectionDelayMax = std::chrono::milliseconds(300);
        o.timeout = std::chrono::seconds(5);
        return o;
    }

    // Passes the fixture's HTTP URL and the token together with the shared key lookup, then runs
    // the loop until the status is connected.
    void connect(net::ApiSocket& socket, const std::string& token = "token-1") {
        socket.initialize({server.httpUrl(), token}, keys);
        ASSERT_TRUE(runUntil(io, [&] { return socket.status() == SocketStatus::connected; }));
    }
    void awaitWebSocket(net::ApiSocket& socket) {
        ASSERT_TRUE(runUntil(io, [&] { return socket.transport() == "websocket"; }));
    }

    // The common start: a socket with a probe, connected and upgraded.
    std::unique_ptr<net::ApiSocket> socket;
    Probe probe;
    // The probe is attached before connecting so that it hears the full status sequence. The wait
    // for websocket means every test using this begins on the upgraded transport.
    void start() {
        socket = std::make_unique<net::ApiSocket>(io.get_executor(), fast());
        probe.attach(*socket);
        connect(*socket);
        awaitWebSocket(*socket);
    }
};

}  // namespace

TEST_F(RealtimeTest, HandshakesByPollingThenUpgradesToWebSocket) {
    net::ApiSocket socket(io.get_executor(), fast());
    Probe probe;
    probe.attach(socket);
    connect(socket);
    // The first connection goes from connecting straight to connected. The leading disconnected
    // comes from the listener being called when it is registered.
    EXPECT_EQ(probe.statuses, (Strings{"disconnected", "connecting", "connected"}));
    EXPECT_EQ(probe.reconnected, 1);  // the first connect counts
    awaitWebSocket(socket);

    const auto st = state();
    EXPECT_EQ(st.at("handshakes"), json::parse(R"([{"token":"token-1","clientType":"user-scoped"}])"));
    const auto& connections = st.at("connections").as_array();
    // First the polling handshake, then the same session upgraded, which gives two entries.
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(connections[0].at("transport"), "polling");
    EXPECT_EQ(connections[1].at("upgraded"), "websocket");

    // A listener added now hears the current status at once, and only that.
    std::vector<SocketStatus> late;
    socket.onStatusChange([&](SocketStatus s) { late.push_back(s); });
    EXPECT_EQ(late, std::vector<SocketStatus>{SocketStatus::connected});
}

enum class Transports { pollingOnly, upgrade, serverRefusesPolling };
class RealtimeTransportTest : public RealtimeTest, public ::testing::WithParamInterface<Transports> {};

TEST_P(RealtimeTransportTest, EventsAcknowledgementsAndLargePayloadsBothWays) {
    // The refused-polling variant still upgrades; only pollingOnly keeps the client on HTTP
    // long-polling.
    const bool upgrade = GetParam() != Transports::pollingOnly;
    // Moving 3 MB under the sanitizers on a loaded machine can outlast the fixture's short heartbeat.
    control({{"action", "heartbeat"}, {"pingTimeout", 20000}});
    // Every event the server sends is recorded in arrival order together with its arguments.
    std::vector<std::pair<std::string, json::array>> events;
    bool connected = false;
    net::SocketIoClient::Options o;
    // The WebSocket-only port is the variant where polling is refused; it is still expected to
    // connect and to end on websocket.
    o.url = GetParam() == Transports::serverRefusesPolling ? server.webSocketOnlyUrl() : server.httpUrl();
    o.path = "/v1/updates";
    o.upgrade = upgrade;
    o.auth = [] { return json::object{{"token", "token-1"}, {"clientType", "user-scoped"}}; };
    net::SocketIoClient::Handlers h;
    h.onConnect = [&](bool) { connected = true; };
    // When the server asked for an ack, the reply carries the first argument under "answer", or
    // null when there are no arguments. The server's emitWithAck step below checks that reply.
    h.onEvent = [&](const std::string& event, json::array& args, net::SocketIoClient::Ack ack) {
        events.emplace_back(event, args);
        if (ack) ack(json::array{json::object{{"answer", args.empty() ? json::value() : args[0]}}});
    };
    auto client = net::SocketIoClient::create(io.get_executor(), o, h);
    // This is emitted before connect(). The server's event log below shows it arriving first, so
    // emits made while offline are queued and sent once connected.
    client->emit("record", json::array{"sent while offline"});
    client->connect();
    ASSERT_TRUE(runUntil(io, [&] { return connected; }));
    if (upgrade) {
        ASSERT_TRUE(runUntil(io, [&] { return client->transport() == "websocket"; }));
    }

    // server → client, without acknowledgement
    control({{"action", "emit"}, {"event", "update"}, {"args", json::array{json::object{{"id", "u1"}}}}});
    ASSERT_TRUE(runUntil(io, [&] { return !events.empty(); }));
    EXPECT_EQ(events[0].first, "update");
    EXPECT_EQ(events[0].second.at(0), json::parse(R"({"id":"u1"})"));

    // server → client, with acknowledgement
    const auto asked = control({{"action", "emitWithAck"}, {"event", "question"}, {"args", json::array{42}}});
    // The server's acknowledged emit reports the replies it got, here the ack that onEvent built
    // from 42.
    EXPECT_EQ(asked.at("replies"), json::parse(R"([{"answer":42}])"));

    // client → server, without and with acknowledgement
    client->emit("record", json::array{1, "two"});
    const auto reply = await(io, client->emitWithAck("ask", json::array{"q"}));
    EXPECT_EQ(json::value(reply), json::parse(R"([{"echo":["q"]}])"));
    // The fixture records every client event. "ask" makes at least three, but only the two plain
    // "record" events are checked by position.
    const auto seen = state().at("events").as_array();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], json::parse(R"({"event":"record","args":["sent while offline"],"withAck":false})"));
    EXPECT_EQ(seen[1], json::parse(R"({"event":"record","args":[1,"two"],"withAck":false})"));

    // 3 MB each way
    const std::size_t big = 3'000'000;
    // The server sends a 3 MB string as a "large" event, then the client sends one back and the
    // server acks with its size.
    control({{"action", "large"}, {"bytes", big}});
    // events is not empty here, because the update above was recorded first.
    ASSERT_TRUE(runUntil(io, [&] { return events.back().first == "large"; }));
    EXPECT_EQ(events.back().second.at(0).as_string().size(), big);
    const auto size = await(io, client->emitWithAck("size", json::array{std::string(big, 'y')}));
    EXPECT_EQ(size.at(0).to_number<std::size_t>(), big);
    // Large payloads must not change the transport in use.
    EXPECT_EQ(client->transport(), upgrade ? "websocket" : "polling");
    client->disconnect();
}

INSTANTIATE_TEST_SUITE_P(Transports, RealtimeTransportTest,
                         ::testing::Values(Transports::pollingOnly, Transports::upgrade, Transports::serverRefusesPolling),
                         [](const auto& info) {
                             // The names make each instantiation readable in test output; the
                             // default branch covers serverRefusesPolling.
                             switch (info.param) {
                                 case Transports::pollingOnly: return "PollingOnly";
                                 case Transports::upgrade: return "PollingThenWebSocket";
                                 default: return "WebSocketWhenPollingIsRefused";
                             }
                         });

// A disconnect that the server starts must not trigger reconnection.
TEST_F(RealtimeTest, ServerInitiatedDisconnectIsFinal) {
    net::ApiSocket socket(io.get_executor(), fast());
    Probe probe;
    probe.attach(socket);
    connect(socket);
    control({{"action", "disconnect"}});
    ASSERT_TRUE(runUntil(io, [&] { return socket.status() == SocketStatus::disconnected; }));
    // 800 ms is more than twice the 300 ms maximum delay from fast(), so any retry would show up
    // as a second handshake.
    runFor(io, std::chrono::milliseconds(800));  // several reconnection delays
    EXPECT_EQ(socket.status(), SocketStatus::disconnected);
    EXPECT_EQ(handshakes(), 1u);
    EXPECT_EQ(probe.reconnected, 1);
}

// A cut connection reconnects on its own; with recover false the server starts a new session.
TEST_F(RealtimeTest, CutConnectionReconnectsAndCallsReconnectedListeners) {
    start();
    control({{"action", "cut"}, {"recover", false}});
    ASSERT_TRUE(runUntil(io, [&] { return probe.statuses.size() == 5; }));
    // The reconnect goes from disconnected straight to connected, with no "connecting" in between,
    // unlike the token change below.
    EXPECT_EQ(probe.statuses, (Strings{"disconnected", "connecting", "connected", "disconnected", "connected"}));
    // The first connect counted once, and the new session counts again.
    EXPECT_EQ(probe.reconnected, 2);
    const auto st = state();
    // The client asked to resume; the server had nothing to resume.
    EXPECT_TRUE(st.at("handshakes").as_array().at(1).as_object().contains("pid"));
    EXPECT_EQ(secondConnection(st).at("recovered"), false);
}

// When the server recovers the session, the event emitted during the cut is replayed and
// reconnected listeners do not run: the count stays at the 1 from the first connect.
TEST_F(RealtimeTest, RecoveredReconnectReplaysAndCallsNoReconnectedListener) {
    start();
    control({{"action", "emit"}, {"event", "update"}, {"args", json::array{json::object{{"id", "before"}}}}});
    ASSERT_TRUE(runUntil(io, [&] { return probe.updates.size() == 1; }));
    control({{"action", "cut"}, {"recover", true}, {"emitWhileAway", {{"event", "update"}, {"data", {{"id", "missed"}}}}}});
    ASSERT_TRUE(runUntil(io, [&] { return probe.statuses.size() == 5 && probe.updates.size() == 2; }));
    EXPECT_EQ(probe.statuses.back(), "connected");
    EXPECT_EQ(probe.reconnected, 1);
    EXPECT_EQ(probe.updates[1], json::parse(R"({"id":"missed"})"));
    const auto st = state();
    const auto& resumed = st.at("handshakes").as_array().at(1).as_object();
    // The resume handshake must carry both pid and offset.
    EXPECT_TRUE(resumed.contains("pid") && resumed.contains("offset"));
    EXPECT_EQ(secondConnection(st).at("recovered"), true);
}

TEST_F(RealtimeTest, TokenChangeReconnectsWithTheNewToken) {
    net::ApiSocket socket(io.get_executor(), fast());
    Probe probe;
    probe.attach(socket);
    connect(socket);
    socket.updateToken("token-1");  // same token: nothing happens
    runFor(io, std::chrono::milliseconds(200));
    EXPECT_EQ(probe.statuses.size(), 3u);
    EXPECT_EQ(handshakes(), 1u);

    // The server is told to accept token-2 before the client switches, so the new handshake is not
    // refused.
    control({{"action", "token"}, {"token", "token-2"}});
    socket.updateToken("token-2");
    ASSERT_TRUE(runUntil(io, [&] { return socket.status() == SocketStatus::connected; }));
    // Unlike a cut, a token change passes through connecting again.
    EXPECT_EQ(probe.statuses, (Strings{"disconnected", "connecting", "connected", "disconnected", "connecting", "connected"}));
    EXPECT_EQ(probe.reconnected, 2);
    const auto hs = state().at("handshakes").as_array();
    ASSERT_EQ(hs.size(), 2u);
    EXPECT_EQ(hs[1].at("token"), "token-2");
    EXPECT_FALSE(hs[1].as_object().contains("pid"));  // a new connection, not a resumed one
}

// A refused handshake puts the socket in error and is not retried. There is no second handshake
// within 600 ms, which is twice the maximum delay, and reconnected never fires.
TEST_F(RealtimeTest, RefusedTokenIsAnErrorWithoutRetry) {
    net::ApiSocket socket(io.get_executor(), fast());
    Probe probe;
    probe.attach(socket);
    socket.initialize({server.httpUrl(), "wrong"}, keys);
    ASSERT_TRUE(runUntil(io, [&] { return socket.status() == SocketStatus::error; }));
    runFor(io, std::chrono::milliseconds(600));
    EXPECT_EQ(probe.statuses, (Strings{"disconnected", "connecting", "error"}));
    EXPECT_EQ(handshakes(), 1u);
    EXPECT_EQ(probe.reconnected, 0);
}

TEST_F(RealtimeTest, HeartbeatSilenceCountsAsLostConnection) {
    start();
    // Pings are answered: the connection holds across heartbeats.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls the server for up to ten seconds until it has seen two pongs, which shows the client
    // answers pings across more than one interval.
    while (state().at("pongs").as_int64() < 2 && std::chrono::steady_clock::now() < deadline)
        runFor(io, std::chrono::milliseconds(50));
    EXPECT_GE(state().at("pongs").as_int64(), 2);
    EXPECT_EQ(socket->status(), SocketStatus::connected);
    const auto silent = std::chrono::steady_clock::now();
    // From here on the server stops pinging, so the client's own timeout must notice.
    control({{"action", "silence"}});
    // The last ping can come up to one 300 ms interval before the silence, so the drop comes at
    // least 1300 − 300 = 1000 ms after it; 900 ms leaves room for timer slack.
    ASSERT_TRUE(runUntil(io, [&] { return socket->status() == SocketStatus::disconnected; }));
    // pingInterval 300 ms + pingTimeout 1000 ms after the last ping seen
    EXPECT_GE(std::chrono::steady_clock::now() - silent, std::chrono::milliseconds(900));
    // After the drop, the socket reconnects as it does after any lost connection.
    ASSERT_TRUE(runUntil(io, [&] { return socket->status() == SocketStatus::connected; }));
}

// The fixture answers rpc-call with the method name and the params as received, so each result
// shows the "id:method" name the socket built.
TEST_F(RealtimeTest, RemoteCallsCarryEnvelopesAndReportFailures) {
    net::ApiSocket socket(io.get_executor(), fast());
    connect(socket);
    const auto result = await(io, socket.sessionRPC("s1", "bash", json::parse(R"({"command":"ls"})")));
    EXPECT_EQ(result, json::parse(R"({"method":"s1:bash","params":{"command":"ls"}})"));
    EXPECT_EQ(await(io, socket.machineRPC("m1", "spawn", 7)), json::parse(R"({"method":"m1:spawn","params":7})"));
    // The fixture's "garbled" reply is expected to come back as null rather than as an error.
    EXPECT_EQ(await(io, socket.sessionRPC("s1", "garbled", nullptr)), json::value(nullptr));
    EXPECT_EQ(errorOf(io, [&] { return socket.sessionRPC("s1", "fail", nullptr); }), "RPC call failed");
    // Unknown ids fail before anything is emitted, so the server's event count does not change.
    const auto before = state().at("events").as_array().size();
    EXPECT_EQ(errorOf(io, [&] { return socket.sessionRPC("s9", "bash", nullptr); }), "Session encryption not found for s9");
    EXPECT_EQ(errorOf(io, [&] { return socket.machineRPC("m9", "spawn", nullptr); }), "Machine encryption not found for m9");
    EXPECT_EQ(state().at("events").as_array().size(), before);  // nothing was emitted
    // The first recorded event is the bash call: its params went out wrapped by the fake envelope
    // as an "enc(...)" string, with an ack requested.
    const auto wire = state().at("events").as_array().front();
    EXPECT_EQ(wire, json::parse(R"x({"event":"rpc-call","args":[{"method":"s1:bash","params":"enc({\"command\":\"ls\"})"}],"withAck":true})x"));
}

// An acknowledged emit that is still pending when the connection drops must fail with an error
// instead of waiting forever.
TEST_F(RealtimeTest, AcknowledgementLostWithTheConnectionFailsInsteadOfHanging) {
    start();
    bool failed = false;
    std::string text;
    // Spawned rather than awaited, so the connection can be cut while the call is pending; the
    // completion handler records whether it failed and with what message.
    asio::co_spawn(io, socket->emitWithAck("hold", nullptr), [&](std::exception_ptr e, json::value) {
        failed = e != nullptr;
        try {
            if (e) std::rethrow_exception(e);
        } catch (const std::exception& x) {
            text = x.what();
        }
    });
    // The cut comes only after the server has the event, so only the ack is lost.
    ASSERT_TRUE(runUntil(io, [&] { return state().at("events").as_array().size() == 1; }));
    control({{"action", "cut"}, {"recover", true}});
    ASSERT_TRUE(runUntil(io, [&] { return failed; }));
    EXPECT_EQ(text, "connection lost before the acknowledgement");
    // A call made while the connection is down waits for it, then completes.
    ASSERT_TRUE(runUntil(io, [&] { return probe.statuses.size() == 4; }));
    EXPECT_EQ(probe.statuses.back(), "disconnected");
    // This call is made while disconnected and completes once the socket is back, with the
    // server's echo of 5.
    EXPECT_EQ(await(io, socket->emitWithAck("ask", 5)), json::parse(R"({"echo":[5]})"));
    EXPECT_EQ(socket->status(), SocketStatus::connected);
}

TEST_F(RealtimeTest, WithoutConnectionOrCredentials) {
    net::ApiSocket socket(io.get_executor(), fast());
    std::vector<SocketStatus> statuses;
    socket.onStatusChange([&](SocketStatus s) { statuses.push_back(s); });
    // Registering a listener hears the current status at once.
    EXPECT_EQ(statuses, std::vector<SocketStatus>{SocketStatus::disconnected});
    // send() reports failure by returning false, while emitWithAck throws.
    EXPECT_FALSE(socket.send("update", 1));
    EXPECT_EQ(errorOf(io, [&] { return socket.emitWithAck("x", 1); }), "Socket not connected");
    EXPECT_EQ(errorOf(io, [&] { return socket.request("/echo"); }), "SyncSocket not initialized");
    socket.disconnect();  // the same status again notifies nobody
    EXPECT_EQ(statuses.size(), 1u);
}

// request() needs a credentials source even when connected, and the source's token becomes a
// Bearer authorization header.
TEST_F(RealtimeTest, AuthenticatedRequestUsesStoredCredentials) {
    net::ApiSocket socket(io.get_executor(), fast());
    connect(socket);
    EXPECT_EQ(errorOf(io, [&] { return socket.request("/echo"); }), "No authentication credentials");
    socket.setCredentialsSource([] { return std::optional<std::string>("stored-token"); });
    // The path argument decides the URL: the echo shows /echo/v3, not the request's own "ignored"
    // url.
    auto res = await(io, socket.request("/echo/v3", makeRequest("POST", "ignored", {{"Content-Type", "application/json"}}, "{}")));
    auto echo = json::parse(res.body);
    EXPECT_EQ(echo.at("url"), "/echo/v3");
    EXPECT_EQ(echo.at("method"), "POST");
    EXPECT_EQ(echo.at("headers").at("authorization"), "Bearer stored-token");
    // The caller's headers win over the default.
    res = await(io, socket.request("/status/404", makeRequest("GET", "", {{"authorization", "Bearer other"}})));
    EXPECT_EQ(res.status, 404u);  // statuses are the caller's to check
    EXPECT_EQ(json::parse(res.body).at("headers").at("authorization"), "Bearer other");
}

// The validator sees each incoming event and returns the data to deliver, or nullopt to drop it.
TEST_F(RealtimeTest, IncomingPayloadsPassTheValidatorSeam) {
    net::ApiSocket socket(io.get_executor(), fast());
    Probe probe;
    probe.attach(socket);
    socket.setIncomingValidator([](std::string_view event, const json::value& data) -> std::optional<json::value> {
        if (event == "update" && data.is_object() && data.as_object().contains("id")) return json::object{{"id", data.at("id")}};
        return std::nullopt;
    });
    connect(socket);
    // Dropped because it has no id; the next one is delivered with its extra field removed by the
    // validator's replacement value.
    control({{"action", "emit"}, {"event", "update"}, {"args", json::parse(R"([{"bad":1}])")}});
    control({{"action", "emit"}, {"event", "update"}, {"args", json::parse(R"([{"id":"ok","extra":1}])")}});
    ASSERT_TRUE(runUntil(io, [&] { return !probe.updates.empty(); }));
    EXPECT_EQ(probe.updates, std::vector<json::value>{json::parse(R"({"id":"ok"})")});

    // One handler per event: a second registration replaces the first, and the
    // first one's unsubscribe leaves the second in place; offMessage removes it.
    std::vector<std::string> heard;
    auto first = socket.onMessage("ephemeral", [&](const json::value&) { heard.push_back("first"); });
    socket.onMessage("ephemeral", [&](const json::value&) { heard.push_back("second"); });
    first();
    // Cleared so that "ephemeral" events are not dropped by a validator that only lets updates
    // through.
    socket.setIncomingValidator({});
    control({{"action", "emit"}, {"event", "ephemeral"}, {"args", json::array{1}}});
    ASSERT_TRUE(runUntil(io, [&] { return !heard.empty(); }));
    socket.offMessage("ephemeral");
    control({{"action", "emit"}, {"event", "ephemeral"}, {"args", json::array{2}}});
    // The update is sent after the second ephemeral, so by the time it arrives the ephemeral would
    // have been handled; heard therefore shows offMessage removed the handler.
    control({{"action", "emit"}, {"event", "update"}, {"args", json::array{json::object{{"id", "last"}}}}});
    ASSERT_TRUE(runUntil(io, [&] { return probe.updates.size() == 2; }));  // arrival order: the ephemeral came first
    EXPECT_EQ(heard, Strings{"second"});
}

TEST_F(RealtimeTest, VerifiedTlsEndToEnd) {
    auto options = fast();
    options.tls = net::makeTlsContext(SocketIoServer::testCaPem());
    net::ApiSocket socket(io.get_executor(), options);
    // Connects over HTTPS with the test CA and must still upgrade to websocket.
    socket.initialize({server.httpsUrl(), "token-1"}, keys);
    ASSERT_TRUE(runUntil(io, [&] { return socket.status() == SocketStatus::connected; }));
    awaitWebSocket(socket);
    EXPECT_EQ(await(io, socket.emitWithAck("ask", "tls")), json::parse(R"({"echo":["tls"]})"));

    // An unknown chain, or a name the certificate does not carry: never connected.
    for (const auto& [url, tls] : {std::pair{server.httpsUrl(), net::makeTlsContext()},
                                   std::pair{server.httpsUrl("127.0.0.1"), options.tls}}) {
        // First pair: a default context without the test CA; second pair: the right CA but a host
        // name the certificate does not carry.
        auto o = fast();
        o.tls = tls;
        net::ApiSocket refused(io.get_executor(), o);
        refused.initialize({url, "token-1"}, keys);
        ASSERT_TRUE(runUntil(io, [&] { return refused.status() == SocketStatus::error; })) << url;
        // 300 ms covers the maximum reconnection delay, so a retry that succeeded would show up
        // here.
        runFor(io, std::chrono::milliseconds(300));
        EXPECT_NE(refused.status(), SocketStatus::connected) << url;
    }
}

// An update handler that throws, whether a std::exception or any other value, must not end the
// read loop or lose later updates.
TEST_F(RealtimeTest, AThrowingHandlerLosesOnlyItsOwnPayload) {
    net::ApiSocket socket(io.get_executor(), fast());
    std::vector<json::value> heard;
    socket.onMessage("update", [&](const json::value& v) {
        heard.push_back(v);
        if (v.is_int64() && v.as_int64() == 1) throw std::runtime_error("broken update");
        if (v.is_int64() && v.as_int64() == 2) throw 42;  // not even an exception
    });
    connect(socket);
    awaitWebSocket(socket);  // the read loop a throw used to end
    int reconnects = 0;
    // Registered after connecting, so the first connect is not counted, but any reconnect during
    // the emits would be.
    socket.onReconnected([&] { ++reconnects; });
    // The log is cleared so that the search below only sees lines from this test.
    log::devLog().clear();
    for (int i = 1; i <= 3; ++i) control({{"action", "emit"}, {"event", "update"}, {"args", json::array{i}}});
    ASSERT_TRUE(runUntil(io, [&] { return heard.size() == 3; })) << heard.size() << " of 3 updates arrived";
    // All on the first connection: the read loop went on, nothing had to be recovered.
    EXPECT_EQ(reconnects, 0);
    EXPECT_EQ(socket.status(), SocketStatus::connected);
    const auto lines = log::devLog().lines();
    // The std::exception's message is logged with the event name; the int thrown for 2 has no
    // message to look for.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("\"update\" failed: broken update") != std::string::npos; }));
}

// Same check one layer down, on SocketIoClient without an ApiSocket around it.
TEST_F(RealtimeTest, AThrowingEventHandlerBelowTheSocketKeepsTheTransportReading) {
    // No ApiSocket guard here: the event handler of the protocol client itself throws.
    bool connected = false;
    std::vector<json::value> events;
    net::SocketIoClient::Options o;
    o.url = server.httpUrl();
    o.path = "/v1/updates";
    o.auth = [] { return json::object{{"token", "token-1"}, {"clientType", "user-scoped"}}; };
    net::SocketIoClient::Handlers h;
    int connects = 0;
    h.onConnect = [&](bool) {
        connected = true;
        ++connects;
    };
    h.onEvent = [&](const std::string&, json::array& args, net::SocketIoClient::Ack) {
        events.push_back(args.empty() ? json::value() : args[0]);
        // Only the first event throws; the second must still arrive on the same connection.
        if (events.size() == 1) throw std::runtime_error("bad event");
    };
    auto client = net::SocketIoClient::create(io.get_executor(), o, h);
    client->connect();
    ASSERT_TRUE(runUntil(io, [&] { return connected && client->transport() == "websocket"; }));
    for (int i = 1; i <= 2; ++i) control({{"action", "emit"}, {"event", "update"}, {"args", json::array{i}}});
    EXPECT_TRUE(runUntil(io, [&] { return events.size() == 2; })) << "the read loop ended after the failing handler";
    EXPECT_EQ(connects, 1) << "the second event needed a new connection";
    client->disconnect();
    // Lets the disconnect run on the loop before the local client and handlers go out of scope.
    runFor(io, 50ms);
}
