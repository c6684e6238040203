// Socket.IO 5 packets, carried in Engine.IO message packets. Pure functions;
// malformed input yields nullopt and never throws.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::net::sio {

enum class PacketType : int {
    connect = 0,
    disconnect = 1,
    event = 2,
    ack = 3,
    connectError = 4,
    binaryEvent = 5,
    binaryAck = 6,
};

struct Packet {
    PacketType type = PacketType::event;
    std::string nsp = "/";
    std::optional<std::uint64_t> id;  // acknowledgement id
    boost::json::value data;          // null when the packet carries none
    std::uint32_t attachments = 0;    // binary packets only
};

// Decodes one packet and checks its payload has the shape its type requires:
// connect → object or none, disconnect → none, event → array led by a name,
// ack → array, connect error → string or object. Binary packets decode with
// their placeholders left in `data`.
std::optional<Packet> decodePacket(std::string_view text);
std::string encodePacket(const Packet& packet);

// Largest acknowledgement id accepted (ids are JavaScript numbers on the peer).
inline constexpr std::uint64_t kMaxAckId = (std::uint64_t{1} << 53) - 1;

}  // namespace quorvel::net::sio
