// Artifacts as the relay keeps them and as the store holds them. Each artifact
// has its own 32-byte data key, wrapped for the account's content key; its
// header ({title, sessions, draft}) and body ({body}) are two AES-GCM envelopes
// under that key, versioned apart. Everything here is pure: what does not open
// reads as absent, never as an exception.
#pragma once

#include "crypto/encryption.hpp"
#include "crypto/encryptors.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::artifacts {

namespace json = boost::json;

struct Header {
    std::optional<std::string> title;      // null in the envelope when absent
    std::optional<json::value> sessions;   // carried as found; omitted when absent
    std::optional<json::value> draft;      // carried as found; omitted when absent
    friend bool operator==(const Header&, const Header&) = default;
};

// Base64 envelopes under one artifact's data key.
std::string encryptHeader(const crypto::Encryptor& enc, const Header& header);
std::optional<Header> decryptHeader(const crypto::Encryptor& enc, std::string_view base64);
std::string encryptBody(const crypto::Encryptor& enc, const std::optional<std::string>& body);
// Outer absent: does not open. Inner: the body text, or null when it is not a text.
std::optional<std::optional<std::string>> decryptBody(const crypto::Encryptor& enc, std::string_view base64);

// The store's record: id, title (text or null), sessions and draft when set,
// body (absent: not loaded; null: empty or unreadable), headerVersion,
// bodyVersion, seq, createdAt, updatedAt, isDecrypted.
struct Opened {
    json::object record;
    crypto::Key key;
};

// A record of the relay's list or single fetch; absent when it lacks its
// fields or its data key does not open. `withBody` reads the body envelope.
std::optional<Opened> openServerRecord(const json::object& server, const crypto::Encryption& encryption, bool withBody);

// A "new-artifact" update body; absent as for a server record.
std::optional<Opened> openNewArtifact(const json::object& update, const crypto::Encryption& encryption);

// An "update-artifact" body applied to the stored record: parts that open
// replace their fields and versions, seq and updatedAt come from the container.
json::object applyArtifactUpdate(const json::object& stored, const crypto::Key& key, const json::object& update,
                                 std::int64_t seq, std::int64_t createdAt);

// The header fields of a stored record.
Header headerOf(const json::object& record);
// A stored record's body: absent when not loaded.
std::optional<std::optional<std::string>> bodyOf(const json::object& record);

}  // namespace quorvel::artifacts
