// libFuzzer target for the Engine.IO and Socket.IO packet decoders: whatever
// the server (or anything between) sends must decode or be refused, never
// crash, and what decodes must survive an encode/decode round trip unchanged.
#include "net/engineio_packet.hpp"
#include "net/socketio_packet.hpp"

#include <boost/json/src.hpp>  // Boost.JSON built into the target, instrumented with it

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorvel::net;

namespace {

void checkSocketIo(std::string_view text) {
    const auto packet = sio::decodePacket(text);
    if (!packet) return;
    const auto again = sio::decodePacket(sio::encodePacket(*packet));
    if (!again || again->type != packet->type || again->nsp != packet->nsp || again->id != packet->id ||
        again->data != packet->data || again->attachments != packet->attachments)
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
