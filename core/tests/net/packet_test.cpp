/*
 * Round-trip tests for the Engine.IO and Socket.IO wire codecs and the reconnect backoff. Each
 * decode case is encoded again and compared with its input, so the encoders must give byte-exact
 * output. Each refusal list holds texts the decoders must answer with an empty result rather than
 * a partial one. The handshake test checks that timings come back as chrono durations and that an
 * out-of-range or mistyped field rejects the whole handshake.
 */
#include "net/engineio_packet.hpp"
#include "net/socketio_packet.hpp"
#include "net/socketio_client.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

using namespace quorvel::net;
namespace json = boost::json;
using namespace std::chrono_literals;

TEST(EngineIoPacket, DecodesPollingPayloads) {
    // Records are joined by the 0x1e separator, and a leading 'b' marks a base64 binary message,
    // here the three bytes checked below, so one payload can mix text and binary packets.
    const auto packets = eio::decodePayload("0{\"sid\":\"a\"}\x1e" "2\x1e" "4hello\x1e" "6\x1e" "bAQID");
    ASSERT_TRUE(packets);
    ASSERT_EQ(packets->size(), 5u);
    EXPECT_EQ((*packets)[0], (eio::Packet{eio::PacketType::open, "{\"sid\":\"a\"}", false}));
    EXPECT_EQ((*packets)[1].type, eio::PacketType::ping);
    EXPECT_EQ((*packets)[2], (eio::Packet{eio::PacketType::message, "hello", false}));
    EXPECT_EQ((*packets)[3].type, eio::PacketType::noop);
    EXPECT_EQ((*packets)[4], (eio::Packet{eio::PacketType::message, std::string("\x01\x02\x03"), true}));
    // Encoding again must give back the same bytes, including the 'b' prefix for the packet
    // flagged as binary.
    EXPECT_EQ(eio::encodePayload(*packets), "0{\"sid\":\"a\"}\x1e" "2\x1e" "4hello\x1e" "6\x1e" "bAQID");
}

TEST(EngineIoPacket, RefusesMalformedPayloads) {
    // A trailing or doubled separator, an unknown type digit and bad base64 each reject the whole
    // payload, not just one record.
    for (const std::string_view bad : {"", "7", "x", "4ok\x1e", "\x1e", "bAQ", "b!!!!", "bAQ=D", "4a\x1e\x1e" "4b"})
        EXPECT_FALSE(eio::decodePayload(bad)) << bad;
}

TEST(EngineIoPacket, ParsesTheHandshake) {
    const auto h = eio::parseHandshake(
        R"({"sid":"abc","upgrades":["websocket"],"pingInterval":300,"pingTimeout":1000,"maxPayload":16777216})");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->sid, "abc");
    EXPECT_EQ(h->upgrades, std::vector<std::string>{"websocket"});
    EXPECT_EQ(h->pingInterval, 300ms);
    EXPECT_EQ(h->pingTimeout, 1000ms);
    // maxPayload keeps its full value, while the intervals below are bounded.
    EXPECT_EQ(h->maxPayload, 16777216u);
    // Absurd intervals are bounded so that deadlines cannot overflow.
    EXPECT_EQ(eio::parseHandshake(R"({"sid":"a","pingInterval":9007199254740991,"pingTimeout":1})")->pingInterval, 86'400'000ms);
    // An empty sid, a negative interval or a field of the wrong JSON type rejects the handshake as
    // a whole.
    for (const char* bad : {"", "[]", R"({"sid":""})", R"({"sid":"a","pingInterval":-1,"pingTimeout":5})",
                            R"({"sid":1,"pingInterval":1,"pingTimeout":5})", R"({"sid":"a","pingInterval":"1","pingTimeout":5})"})
        EXPECT_FALSE(eio::parseHandshake(bad)) << bad;
}

TEST(SocketIoPacket, DecodesEveryKind) {
    // One row per packet kind: the text, and the type, namespace, id and data it must decode to;
    // the namespace is "/" when the text names none.
    struct Case {
        const char* text;
        sio::PacketType type;
        const char* nsp;
        std::optional<std::uint64_t> id;
        const char* data;  // JSON, or "" for none
    };
    // A number right after the type digit, or after the namespace comma, is the ack id, so 212
    // gives id 12 and 2/chat,7 gives id 7; binaryEvent carries its attachment count before the
    // '-'.
    const Case cases[] = {
        {"0", sio::PacketType::connect, "/", {}, ""},
        {R"(0{"token":"t"})", sio::PacketType::connect, "/", {}, R"({"token":"t"})"},
        {R"(0/admin,{"sid":"x"})", sio::PacketType::connect, "/admin", {}, R"({"sid":"x"})"},
        {"1", sio::PacketType::disconnect, "/", {}, ""},
        {"1/admin,", sio::PacketType::disconnect, "/admin", {}, ""},
        {R"(2["update",{"id":1}])", sio::PacketType::event, "/", {}, R"(["update",{"id":1}])"},
        {R"(212["rpc-call",{}])", sio::PacketType::event, "/", 12, R"(["rpc-call",{}])"},
        {R"(2/chat,7["m"])", sio::PacketType::event, "/chat", 7, R"(["m"])"},
        {R"(30[{"ok":true}])", sio::PacketType::ack, "/", 0, R"([{"ok":true}])"},
        {R"(4{"message":"invalid token"})", sio::PacketType::connectError, "/", {}, R"({"message":"invalid token"})"},
        {R"(4"no")", sio::PacketType::connectError, "/", {}, R"("no")"},
        {R"(51-["up",{"_placeholder":true,"num":0}])", sio::PacketType::binaryEvent, "/", {}, R"(["up",{"_placeholder":true,"num":0}])"},
    };
    for (const auto& c : cases) {
        const auto p = sio::decodePacket(c.text);
        ASSERT_TRUE(p) << c.text;
        EXPECT_EQ(p->type, c.type) << c.text;
        EXPECT_EQ(p->nsp, c.nsp) << c.text;
        EXPECT_EQ(p->id, c.id) << c.text;
        EXPECT_EQ(p->data, *c.data ? json::parse(c.data) : json::value(nullptr)) << c.text;
        // Encoding the decoded packet must reproduce the input exactly, so the namespace comma,
        // the id and the implied "/" all round-trip.
        EXPECT_EQ(sio::encodePacket(*p), c.text);
    }
}

TEST(SocketIoPacket, RefusesMalformedPackets) {
    // Each text breaks one rule: data of the wrong shape for its type, an event array whose first
    // element is not a string, a reserved event name, trailing bytes, an id on connect or
    // disconnect, a binary packet without a well-formed count, ids above 2^53−1, or numbers
    // outside double range.
    for (const char* bad : {
             "", "7", "x", "0[]", "0\"s\"", "1{}", "2", "2{}", "2[]", "2[{}]", R"(2["connect"])", "2[\"a\"", "2[\"a\"]x",
             "3[]", "31{}", "4", "4[]", "01{}", "12", "5[\"a\"]", "5-[\"a\"]", "5a-[\"a\"]",
             "299999999999999999[\"a\"]", "29007199254740992[\"a\"]", "2[\"a\",{\"n\":[1e600]}]", "2[\"a\",-1e309]"}) {
        EXPECT_FALSE(sio::decodePacket(bad)) << bad;
    }
    EXPECT_TRUE(sio::decodePacket("29007199254740991[\"a\"]"));  // the largest id the peer can make
    // Nesting is bounded: deep enough for any real payload, not for a stack-eating one.
    const auto nested = [](int depth) { return "2[\"e\"," + std::string(depth, '[') + std::string(depth, ']') + "]"; };
    // Sixty levels pass and 100 000 fail, so any change to the bound must keep it between the two.
    EXPECT_TRUE(sio::decodePacket(nested(60)));
    EXPECT_FALSE(sio::decodePacket(nested(100'000)));
}

// The base delay doubles per attempt: 1000, 2000 and 4000 ms for attempts 0 to 2. The attempt 3
// row shows the cap is applied after the jitter: 8000 ms minus 0.8·0.5·8000 = 3200 gives 4800,
// which is under the 5000 ms maximum.
TEST(ReconnectDelay, DoublesWithJitterUpToTheMaximum) {
    struct Case {
        unsigned attempt;
        double random;
        std::chrono::milliseconds expected;
    };
    // random's tenths digit even → down by random·factor·delay, odd → up
    const Case cases[] = {
        {0, 0.0, 1000ms}, {0, 0.25, 875ms}, {0, 0.15, 1075ms}, {0, 0.5, 1250ms}, {0, 0.99, 1495ms},
        {1, 0.0, 2000ms}, {1, 0.99, 2990ms}, {2, 0.0, 4000ms}, {2, 0.2, 3600ms}, {2, 0.3, 4600ms},
        {3, 0.0, 5000ms}, {3, 0.8, 4800ms}, {100, 0.5, 5000ms},
    };
    // The arguments are the attempt, base delay, maximum, jitter factor and random draw. The draw
    // is passed in, so each row is deterministic, and attempt 100 still yields the maximum.
    for (const auto& c : cases)
        EXPECT_EQ(reconnectDelay(c.attempt, 1000ms, 5000ms, 0.5, c.random), c.expected) << c.attempt << " " << c.random;
}
