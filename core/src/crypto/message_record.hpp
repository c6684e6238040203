// A session message as the relay server hands it out, and as it reads once
// opened.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quorvel::crypto {

struct ServerMessage {
    std::string id;
    std::int64_t seq = 0;
    std::optional<std::string> localId;
    // {"t": "encrypted", "c": base64 envelope}; other shapes carry no content.
    boost::json::value content;
    std::int64_t createdAt = 0;  // ms since the epoch
};

struct DecryptedMessage {
    std::string id;
    std::int64_t seq = 0;
    std::optional<std::string> localId;
    // Null when the record was not encrypted content or did not open. Shared
    // with the decryption cache: a cached message costs no copy of its body.
    // The value may live in an arena of its whole batch that it uses without
    // owning (this pointer keeps it): keep a part only as a copy with storage
    // of its own, json::value(part, json::storage_ptr()).
    std::shared_ptr<const boost::json::value> content;
    std::int64_t createdAt = 0;

    friend bool operator==(const DecryptedMessage& a, const DecryptedMessage& b) {
        return a.id == b.id && a.seq == b.seq && a.localId == b.localId && a.createdAt == b.createdAt &&
               (a.content == b.content || (a.content && b.content && *a.content == *b.content));
    }
};

}  // namespace quorvel::crypto
