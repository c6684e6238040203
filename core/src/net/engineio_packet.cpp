/*
 * Encodes and decodes Engine.IO packets and long-polling payloads, and reads the open packet's
 * JSON into a Handshake. decodePayload splits a body at the separator and hands each part either
 * to decodePacket or, when it starts with 'b', to base64 decoding into a binary message;
 * encodePacket and encodePayload produce the same forms. Every decoder reports malformed input as
 * nullopt instead of throwing, and one bad part rejects the whole payload.
 */
#include "net/engineio_packet.hpp"

#include <boost/beast/core/detail/base64.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <cctype>

namespace quorvel::net::eio {

namespace json = boost::json;
namespace base64 = boost::beast::detail::base64;

namespace {

// Accepts only padded base64: a length that is a multiple of four, letters, digits, '+' and '/',
// and '=' only in the last two positions with nothing but '=' after the first one. "QQ==" passes;
// "Q=Q=" fails because its first '=' sits three from the end. The empty string passes, so a part
// that is just "b" becomes an empty binary message.
bool isBase64(std::string_view s) {
    if (s.size() % 4 != 0) return false;
    std::size_t pad = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '=') {
            if (i + 2 < s.size()) return false;
            ++pad;
        } else if (pad || !(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) {
            return false;
        }
    }
    return true;
}

std::optional<Packet> decodeBinaryText(std::string_view b64) {
    if (!isBase64(b64)) return std::nullopt;
    // decoded_size is an upper bound for the output; the buffer is shrunk afterwards to the bytes
    // decode reports as written.
    std::string out(base64::decoded_size(b64.size()), '\0');
    const auto [written, read] = base64::decode(out.data(), b64.data(), b64.size());
    // Input the decoder stopped short of is rejected instead of yielding a partial message.
    if (read != b64.size()) return std::nullopt;
    out.resize(written);
    // A base64 part has no type digit, so it always becomes a message packet with the binary flag
    // set.
    return Packet{PacketType::message, std::move(out), true};
}

// Only a JSON integer greater than zero, signed or unsigned, counts; a missing key, zero, a
// negative, a double or a string all give nullopt.
template <class T>
std::optional<T> positiveInteger(const json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    if (!v) return std::nullopt;
    if (v->is_int64() && v->get_int64() > 0) return static_cast<T>(v->get_int64());
    if (v->is_uint64() && v->get_uint64() > 0) return static_cast<T>(v->get_uint64());
    return std::nullopt;
}

}  // namespace

// The first character is the type digit, '0' to '6' as in PacketType, and the rest is the body
// unchanged: "4hello" becomes a message with data "hello". An empty string has no type and is
// rejected.
std::optional<Packet> decodePacket(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const char t = text.front();
    if (t < '0' || t > '6') return std::nullopt;
    return Packet{static_cast<PacketType>(t), std::string(text.substr(1)), false};
}

// Splitting always runs to the end, so an empty payload or one ending in a separator yields an
// empty part, which decodePacket rejects and which therefore fails the whole payload.
std::optional<std::vector<Packet>> decodePayload(std::string_view payload) {
    std::vector<Packet> out;
    std::size_t start = 0;
    while (true) {
        const auto end = payload.find(kSeparator, start);
        const auto part = payload.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        auto packet = !part.empty() && part.front() == 'b' ? decodeBinaryText(part.substr(1)) : decodePacket(part);
        if (!packet) return std::nullopt;
        out.push_back(std::move(*packet));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

std::string encodePacket(const Packet& packet) {
    if (packet.binary) {
        // The type is not written for binary packets, only 'b' and the base64 text; the resize
        // keeps exactly the length encode reports.
        std::string out(1 + base64::encoded_size(packet.data.size()), 'b');
        out.resize(1 + base64::encode(out.data() + 1, packet.data.data(), packet.data.size()));
        return out;
    }
    std::string out;
    out.reserve(1 + packet.data.size());
    out.push_back(static_cast<char>(packet.type));
    out += packet.data;
    return out;
}

// The separator goes between packets but not after the last, which is the form decodePayload
// accepts.
std::string encodePayload(const std::vector<Packet>& packets) {
    std::string out;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (i) out.push_back(kSeparator);
        out += encodePacket(packets[i]);
    }
    return out;
}

// The handshake is rejected when the JSON is not an object, the sid is missing, not a string or
// empty, or pingInterval or pingTimeout is missing or not positive. Non-string entries of upgrades
// are skipped, and maxPayload keeps the Handshake default unless a positive integer is given.
std::optional<Handshake> parseHandshake(std::string_view text) {
    boost::system::error_code ec;
    const auto value = json::parse(text, ec);
    if (ec || !value.is_object()) return std::nullopt;
    const auto& o = value.get_object();
    Handshake h;
    const auto* sid = o.if_contains("sid");
    if (!sid || !sid->is_string() || sid->get_string().empty()) return std::nullopt;
    h.sid = sid->get_string();
    if (const auto* ups = o.if_contains("upgrades"); ups && ups->is_array())
        for (const auto& u : ups->get_array())
            if (u.is_string()) h.upgrades.emplace_back(u.get_string());
    const auto interval = positiveInteger<std::int64_t>(o, "pingInterval");
    const auto timeout = positiveInteger<std::int64_t>(o, "pingTimeout");
    if (!interval || !timeout) return std::nullopt;
    // Bounded so that deadlines computed from them cannot overflow.
    constexpr std::int64_t kDay = 86'400'000;
    h.pingInterval = std::chrono::milliseconds(std::min(*interval, kDay));
    h.pingTimeout = std::chrono::milliseconds(std::min(*timeout, kDay));
    if (auto max = positiveInteger<std::size_t>(o, "maxPayload")) h.maxPayload = *max;
    return h;
}

}  // namespace quorvel::net::eio
