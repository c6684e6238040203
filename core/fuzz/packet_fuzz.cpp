// libFuzzer target for the Engine.IO and Socket.IO packet decoders: whatever
// the server (or anything between) sends must decode or be refused, never
// crash, and what decodes must survive an encode/decode round trip unchanged.
#include "net/engineio_packet.hpp"
#include "net/socketio_packet.hpp"

#include <boost/json/src.hpp>  // Boost.JSON built into the target, instrumented with it

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorvel::net;

namespace {

namespace json = boost::json;

// Equal, except that doubles may differ in the last bits: Boost.JSON 1.81 does not
// round every decimal exactly, so text → double → text → double can move by an ulp.
bool same(const json::value& a, const json::value& b) {
    if (a.is_double() || b.is_double()) {
        if (!a.is_number() || !b.is_number()) return false;
        const double x = a.to_number<double>(), y = b.to_number<double>();
        return x == y || std::fabs(x - y) <= 1e-12 * std::max(std::fabs(x), std::fabs(y));
    }
    if (a.is_array() && b.is_array()) {
        const auto &p = a.get_array(), &q = b.get_array();
        if (p.size() != q.size()) return false;
        for (std::size_t i = 0; i < p.size(); ++i)
            if (!same(p[i], q[i])) return false;
        return true;
    }
    if (a.is_object() && b.is_object()) {
        const auto &p = a.get_object(), &q = b.get_object();
        if (p.size() != q.size()) return false;
        for (const auto& [key, value] : p) {
            const auto* other = q.if_contains(key);
            if (!other || !same(value, *other)) return false;
        }
        return true;
    }
    return a == b;
}

void checkSocketIo(std::string_view text) {
    const auto packet = sio::decodePacket(text);
    if (!packet) return;
    const auto again = sio::decodePacket(sio::encodePacket(*packet));
    if (!again || again->type != packet->type || again->nsp != packet->nsp || again->id != packet->id ||
        !same(again->data, packet->data) || again->attachments != packet->attachments)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto packets = eio::decodePayload(text)) {
        const auto again = eio::decodePayload(eio::encodePayload(*packets));
        if (!again || *again != *packets) __builtin_trap();
        for (const auto& p : *packets) {
            if (p.type == eio::PacketType::message && !p.binary) checkSocketIo(p.data);
            if (p.type == eio::PacketType::open) (void)eio::parseHandshake(p.data);
        }
    }
    if (const auto packet = eio::decodePacket(text); packet && packet->type == eio::PacketType::message)
        checkSocketIo(packet->data);
    checkSocketIo(text);
    return 0;
}
