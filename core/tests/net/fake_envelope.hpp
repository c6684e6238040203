// Stands in for the crypto layer in socket tests: "enc(<json>)" is the
// envelope of <json>, as the socket.io fixture server expects.
#pragma once

#include "net/api_socket.hpp"

#include <boost/json.hpp>

namespace quorvel::test {

struct FakeEnvelope : net::RecordEncryption {
    std::string encryptRaw(const boost::json::value& data) override { return "enc(" + boost::json::serialize(data) + ")"; }
    std::optional<boost::json::value> decryptRaw(std::string_view envelope) override {
        if (!envelope.starts_with("enc(") || !envelope.ends_with(")")) return std::nullopt;
        boost::system::error_code ec;
        auto v = boost::json::parse(envelope.substr(4, envelope.size() - 5), ec);
        if (ec) return std::nullopt;
        return v;
    }
};

}  // namespace quorvel::test
