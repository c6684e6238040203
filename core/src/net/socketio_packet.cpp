/*
 * Decodes and encodes Socket.IO text packets, which have a type digit, then for binary types an
 * attachment count and a dash, then an optional namespace ending in a comma, then an optional
 * acknowledgement id, then JSON. decodePacket reads these parts in that order and parses the JSON
 * with a depth limit. It then rejects any packet whose payload, id or missing id does not suit its
 * type. encodePacket writes the same fields back and leaves out the namespace when it is the
 * default.
 */
#include "net/socketio_packet.hpp"

#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>

#include <cmath>

namespace quorvel::net::sio {

namespace json = boost::json;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Names the peer's client library reserves for itself; it never emits them as events.
bool isReservedEvent(std::string_view name) {
    return name == "connect" || name == "connect_error" || name == "disconnect" || name == "disconnecting" ||
           name == "newListener" || name == "removeListener";
}

// A number beyond double's range parses as infinity, which no JSON text can carry
// on (Boost.JSON would write it as "Infinity"); the peer never sends one.
bool allFinite(const json::value& v) {
    switch (v.kind()) {
        case json::kind::double_: return std::isfinite(v.get_double());
        case json::kind::array:
            for (const auto& e : v.get_array())
                if (!allFinite(e)) return false;
            return true;
        case json::kind::object:
            for (const auto& [key, e] : v.get_object())
                if (!allFinite(e)) return false;
            return true;
        default: return true;
    }
}

// `present` separates an absent payload from a literal JSON null, because `data` is null in both
// cases. For example, "1" passes as a disconnect but "1null" fails.
bool payloadFits(PacketType type, const json::value& data, bool present) {
    switch (type) {
        case PacketType::connect: return !present || data.is_object();
        case PacketType::disconnect: return !present;
        case PacketType::connectError: return present && (data.is_string() || data.is_object());
        case PacketType::event:
        case PacketType::binaryEvent: {
            if (!present || !data.is_array() || data.get_array().empty()) return false;
            const auto& name = data.get_array().front();
            // Event names may be numbers as well as strings; only reserved string names are
            // refused.
            return name.is_number() || (name.is_string() && !isReservedEvent(name.get_string()));
        }
        case PacketType::ack:
        case PacketType::binaryAck: return present && data.is_array();
    }
    return false;
}

}  // namespace

std::optional<Packet> decodePacket(std::string_view text) {
    if (text.empty() || text.front() < '0' || text.front() > '6') return std::nullopt;
    Packet p;
    p.type = static_cast<PacketType>(text.front() - '0');
    std::size_t i = 1;
    const bool binary = p.type == PacketType::binaryEvent || p.type == PacketType::binaryAck;
    if (binary) {
        const auto dash = text.find('-', i);
        // The count must be one to six digits followed by a dash, so it cannot overflow uint32.
        // For example, "51-[...]" gives one attachment, while "5-[...]" fails because the dash
        // comes straight after the type.
        if (dash == std::string_view::npos || dash == i || dash - i > 6) return std::nullopt;
        std::uint32_t n = 0;
        for (; i < dash; ++i) {
            if (!isDigit(text[i])) return std::nullopt;
            n = n * 10 + static_cast<std::uint32_t>(text[i] - '0');
        }
        p.attachments = n;
        ++i;
    }
    // A namespace runs from '/' to the first comma, or to the end if no comma follows. For
    // example, "0/chat," yields nsp "/chat" and no payload; without a '/' the nsp stays "/".
    if (i < text.size() && text[i] == '/') {
        const auto comma = text.find(',', i);
        if (comma == std::string_view::npos) {
            p.nsp = std::string(text.substr(i));
            i = text.size();
        } else {
            p.nsp = std::string(text.substr(i, comma - i));
            i = comma + 1;
        }
    }
    // Sixteen digits cannot overflow uint64, and the id must then also fit kMaxAckId. For example,
    // "35[]" is an ack with id 5 and data [].
    if (i < text.size() && isDigit(text[i])) {
        std::uint64_t id = 0;
        std::size_t digits = 0;
        for (; i < text.size() && isDigit(text[i]); ++i) {
            if (++digits > 16) return std::nullopt;
            id = id * 10 + static_cast<std::uint64_t>(text[i] - '0');
        }
        if (id > kMaxAckId) return std::nullopt;
        p.id = id;
    }
    const bool present = i < text.size();
    // Everything left after the id must be one JSON value, nested at most 64 levels deep.
    if (present) {
        json::parse_options options;
        options.max_depth = 64;
        json::parser parser({}, options);
        boost::system::error_code ec;
        parser.write(text.data() + i, text.size() - i, ec);
        if (ec) return std::nullopt;
        p.data = parser.release();
        if (!allFinite(p.data)) return std::nullopt;
    }
    if (!payloadFits(p.type, p.data, present)) return std::nullopt;
    // Connect, disconnect and connect-error packets may not carry an id, and acks must have one to
    // be matched.
    if (p.id && (p.type == PacketType::connect || p.type == PacketType::disconnect || p.type == PacketType::connectError))
        return std::nullopt;
    if ((p.type == PacketType::ack || p.type == PacketType::binaryAck) && !p.id) return std::nullopt;
    return p;
}

std::string encodePacket(const Packet& p) {
    // Does no validation; the fields are written in the same order decodePacket reads them.
    std::string out(1, static_cast<char>('0' + static_cast<int>(p.type)));
    if (p.type == PacketType::binaryEvent || p.type == PacketType::binaryAck)
        out += std::to_string(p.attachments) + "-";
    // An empty namespace and "/" are both omitted, so both decode back as "/".
    if (!p.nsp.empty() && p.nsp != "/") out += p.nsp + ",";
    if (p.id) out += std::to_string(*p.id);
    // A null payload writes nothing, so it decodes as no payload at all.
    if (!p.data.is_null()) out += json::serialize(p.data);
    return out;
}

}  // namespace quorvel::net::sio
