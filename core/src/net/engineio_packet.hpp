// Engine.IO 4 packets: the framing under Socket.IO. Pure functions; malformed
// input yields nullopt and never throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::net::eio {

enum class PacketType : char {
    open = '0',
    close = '1',
    ping = '2',
    pong = '3',
    message = '4',
    upgrade = '5',
    noop = '6',
};

struct Packet {
    PacketType type = PacketType::message;
    std::string data;
    bool binary = false;  // data holds raw bytes (a binary message)

    friend bool operator==(const Packet&, const Packet&) = default;
};

// The record separator between packets of a long-polling payload.
inline constexpr char kSeparator = '\x1e';

// One text packet, as a WebSocket text frame carries it.
std::optional<Packet> decodePacket(std::string_view text);
// A long-polling body: packets joined by the separator; binary ones as "b" + base64.
std::optional<std::vector<Packet>> decodePayload(std::string_view payload);

// Text form of a packet for a WebSocket text frame (binary packets are sent as
// binary frames holding `data` as it is).
std::string encodePacket(const Packet& packet);
std::string encodePayload(const std::vector<Packet>& packets);

// The open packet's body.
struct Handshake {
    std::string sid;
    std::vector<std::string> upgrades;
    std::chrono::milliseconds pingInterval{25'000};
    std::chrono::milliseconds pingTimeout{20'000};
    std::size_t maxPayload = 1'000'000;
};
std::optional<Handshake> parseHandshake(std::string_view json);

}  // namespace quorvel::net::eio
