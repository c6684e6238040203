/*
 * Converts artifacts between the relay's encrypted form and the store's plain JSON record. Server
 * records and "new-artifact" updates share one path: the artifact's data key is unwrapped with the
 * account's encryption, then the header envelope and, when asked, the body envelope are decrypted
 * into record fields beside versions, seq and timestamps. Later "update-artifact" bodies are
 * applied to a stored record with the kept key, replacing only the parts that carry a version.
 * Envelopes are base64 of an encrypted JSON object, and any failure to decode or decrypt one
 * becomes an absent value.
 */
#include "artifacts/records.hpp"

#include "encoding/base64.hpp"
#include "encoding/json_fields.hpp"

namespace quorvel::artifacts {

namespace {

using encoding::numberField;
using encoding::stringField;
using encoding::wholeField;

// Any exception from decoding or decrypting yields an absent value instead of propagating.
std::optional<json::value> open(const crypto::Encryptor& enc, std::string_view base64) {
    try {
        const auto bytes = encoding::decodeBase64(base64);
        return enc.decryptValue(bytes);
    } catch (...) {
        return std::nullopt;  // malformed base64 reads as not opening
    }
}

std::string seal(const crypto::Encryptor& enc, const json::value& value) {
    return encoding::encodeBase64(enc.encryptValue(value));
}

// "sessions" and "draft" are erased first, so a header without them leaves no stale values; a
// header that did not open gives a null title and "isDecrypted" false.
void putHeader(json::object& record, const std::optional<Header>& header) {
    record["title"] = header && header->title ? json::value(*header->title) : json::value(nullptr);
    record.erase("sessions");
    record.erase("draft");
    if (header && header->sessions) record["sessions"] = *header->sessions;
    if (header && header->draft) record["draft"] = *header->draft;
    record["isDecrypted"] = header.has_value();
}

// A body that did not open and one that is not a text both become null; either way the "body" key
// is present, which marks the body as loaded.
void putBody(json::object& record, const std::optional<std::optional<std::string>>& body) {
    record["body"] = body && *body ? json::value(**body) : json::value(nullptr);
}

}  // namespace

// The title is always written, as null when absent; sessions and draft are written only when set,
// the shape `decryptHeader` reads back.
std::string encryptHeader(const crypto::Encryptor& enc, const Header& header) {
    json::object plain{{"title", header.title ? json::value(*header.title) : json::value(nullptr)}};
    if (header.sessions) plain["sessions"] = *header.sessions;
    if (header.draft) plain["draft"] = *header.draft;
    return seal(enc, plain);
}

// A plaintext that is not a JSON object reads as not opening.
std::optional<Header> decryptHeader(const crypto::Encryptor& enc, std::string_view base64) {
    const auto value = open(enc, base64);
    const auto* o = value ? value->if_object() : nullptr;
    if (!o) return std::nullopt;
    Header h;
    h.title = stringField(*o, "title");
    if (const auto* s = o->if_contains("sessions")) h.sessions = *s;
    if (const auto* d = o->if_contains("draft")) h.draft = *d;
    return h;
}

std::string encryptBody(const crypto::Encryptor& enc, const std::optional<std::string>& body) {
    return seal(enc, json::object{{"body", body ? json::value(*body) : json::value(nullptr)}});
}

// Outer absent when the envelope does not open or is not an object; otherwise the inner value is
// the "body" text field.
std::optional<std::optional<std::string>> decryptBody(const crypto::Encryptor& enc, std::string_view base64) {
    const auto value = open(enc, base64);
    const auto* o = value ? value->if_object() : nullptr;
    if (!o) return std::nullopt;
    return stringField(*o, "body");
}

namespace {

// The fields taken from either input shape before the shared opening step.
struct Fields {
    std::string id;
    std::string header;
    std::int64_t headerVersion = 0;
    std::optional<std::int64_t> bodyVersion;
    std::string dataKey;
};

// The part shared by list items, single fetches and new-artifact updates.
std::optional<Opened> openCommon(const Fields& f, const json::object& server, const crypto::Encryption& encryption,
                                 const std::optional<std::string>& bodyEnvelope, bool withBody) {
    // A data key that does not open drops the whole record, while a header that does not open only
    // marks it undecrypted.
    auto key = encryption.decryptEncryptionKey(f.dataKey);
    if (!key) return std::nullopt;
    const crypto::AES256Encryption enc(*key);
    json::object record{{"id", f.id}};
    putHeader(record, decryptHeader(enc, f.header));
    // Without `withBody` the "body" key is left out, which `bodyOf` reads as not loaded; with it
    // but no envelope, the body is null.
    if (withBody) {
        if (bodyEnvelope)
            putBody(record, decryptBody(enc, *bodyEnvelope));
        else
            record["body"] = nullptr;
    }
    record["headerVersion"] = f.headerVersion;
    if (f.bodyVersion) record["bodyVersion"] = *f.bodyVersion;
    // Missing seq or timestamps default to 0.
    record["seq"] = wholeField(server, "seq").value_or(0);
    record["createdAt"] = numberField(server, "createdAt").value_or(0);
    record["updatedAt"] = numberField(server, "updatedAt").value_or(0);
    return Opened{std::move(record), *key};
}

}  // namespace

std::optional<Opened> openServerRecord(const json::object& server, const crypto::Encryption& encryption, bool withBody) {
    Fields f;
    auto id = stringField(server, "id");
    auto header = stringField(server, "header");
    auto headerVersion = wholeField(server, "headerVersion");
    auto dataKey = stringField(server, "dataEncryptionKey");
    // An empty id counts as missing; "bodyVersion" and "body" are optional.
    if (!id || id->empty() || !header || !headerVersion || !dataKey) return std::nullopt;
    f.id = std::move(*id);
    f.header = std::move(*header);
    f.headerVersion = *headerVersion;
    f.bodyVersion = wholeField(server, "bodyVersion");
    f.dataKey = std::move(*dataKey);
    return openCommon(f, server, encryption, stringField(server, "body"), withBody);
}

std::optional<Opened> openNewArtifact(const json::object& update, const crypto::Encryption& encryption) {
    Fields f;
    auto id = stringField(update, "artifactId");
    auto header = stringField(update, "header");
    auto headerVersion = wholeField(update, "headerVersion");
    auto dataKey = stringField(update, "dataEncryptionKey");
    if (!id || id->empty() || !header || !headerVersion || !dataKey) return std::nullopt;
    f.id = std::move(*id);
    f.header = std::move(*header);
    f.headerVersion = *headerVersion;
    f.bodyVersion = wholeField(update, "bodyVersion");
    f.dataKey = std::move(*dataKey);
    // A body that came along is loaded; without one the record waits for its first view.
    const auto body = stringField(update, "body");
    // The body is read only when both it and its version came along: a body without "bodyVersion"
    // leaves the record unloaded.
    return openCommon(f, update, encryption, body, body && f.bodyVersion);
}

// Works on a copy of the stored record; the container's createdAt becomes the record's updatedAt.
// A part with a version but no value marks that part as undecrypted (a null title or body) and
// still takes the new version; a part without a version changes nothing.
json::object applyArtifactUpdate(const json::object& stored, const crypto::Key& key, const json::object& update,
                                 std::int64_t seq, std::int64_t createdAt) {
    json::object next = stored;
    next["seq"] = seq;
    next["updatedAt"] = createdAt;
    const crypto::AES256Encryption enc(key);
    if (const auto* header = encoding::objectField(update, "header")) {
        const auto value = stringField(*header, "value");
        if (const auto version = wholeField(*header, "version")) {
            putHeader(next, value ? decryptHeader(enc, *value) : std::nullopt);
            next["headerVersion"] = *version;
        }
    }
    if (const auto* body = encoding::objectField(update, "body")) {
        const auto value = stringField(*body, "value");
        if (const auto version = wholeField(*body, "version")) {
            putBody(next, value ? decryptBody(enc, *value) : std::nullopt);
            next["bodyVersion"] = *version;
        }
    }
    return next;
}

// Reads back the same fields `putHeader` writes, so a stored record turns back into the header it
// came from.
Header headerOf(const json::object& record) {
    Header h;
    h.title = stringField(record, "title");
    if (const auto* s = record.if_contains("sessions")) h.sessions = *s;
    if (const auto* d = record.if_contains("draft")) h.draft = *d;
    return h;
}

// No "body" key means not loaded; a null or non-text body gives an empty inner value.
std::optional<std::optional<std::string>> bodyOf(const json::object& record) {
    const auto* b = record.if_contains("body");
    if (!b) return std::nullopt;
    return b->is_string() ? std::optional<std::string>(std::string(b->get_string())) : std::nullopt;
}

}  // namespace quorvel::artifacts
