/*
 * Runs the artifact operations of one account against the relay, and keeps the local store and a
 * map of per-artifact data keys in step with them. Every relay request goes through call, which
 * retries failed attempts after random, growing waits and returns the first success or expected
 * status, so each operation only has to interpret answers. Records that come back are opened with
 * the account's encryption, their data keys are remembered, and they are written to the store;
 * pushed updates from handleUpdate take the same path. After stop the key map is empty, the
 * service's own checks throw "Not authenticated", and pushes are ignored.
 */
#include "artifacts/service.hpp"

#include "crypto/primitives.hpp"
#include "encoding/base64.hpp"
#include "encoding/json_fields.hpp"
#include "server/api_url.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>
#include <sodium.h>

#include <algorithm>
#include <chrono>

namespace quorvel::artifacts {

namespace asio = boost::asio;
using encoding::numberField;
using encoding::stringField;
using encoding::wholeField;

namespace {

// Malformed text yields an empty optional instead of an exception, so each caller chooses which
// failure text to raise.
std::optional<json::value> parse(const std::string& text) {
    boost::system::error_code ec;
    auto v = json::parse(text, ec);
    if (ec) return std::nullopt;
    return v;
}

// The path of one artifact, built from the "v1" and "artifacts" segments and the id; fetch, update
// and delete all use it.
std::string itemPath(std::string_view id) { return server::apiUrl("", {"v1", "artifacts", id}); }

// A loaded body survives a record without one when its version did not move.
void keepLoadedBody(json::object& next, const json::object* old) {
    // For example, an old record with body "x" and bodyVersion 3 passes "x" to a new record that
    // has bodyVersion 3 and no body. At bodyVersion 4, or when either version is missing, the new
    // record stays without a body, and a new record that carries its own body is never touched.
    if (!old || next.contains("body")) return;
    const auto* body = old->if_contains("body");
    const auto* was = old->if_contains("bodyVersion");
    const auto* now = next.if_contains("bodyVersion");
    if (body && was && now && *was == *now) next["body"] = *body;
}

// An absent title or body is written as JSON null rather than left out, so the field always exists
// in the record.
json::value orNull(const std::optional<std::string>& s) { return s ? json::value(*s) : json::value(nullptr); }

}  // namespace

std::shared_ptr<ArtifactService> ArtifactService::make(store::Store& store, net::ApiSocket& socket,
                                                         EncryptionSource encryption,
                                                         std::function<void()> invalidateList, ServiceOptions options) {
    // The constructor is private, so make is the only way to build the service, and the result is
    // always owned by a shared_ptr, which shared_from_this in the coroutines requires.
    return std::shared_ptr<ArtifactService>(
        new ArtifactService(store, socket, std::move(encryption), std::move(invalidateList), std::move(options)));
}

ArtifactService::ArtifactService(store::Store& store, net::ApiSocket& socket, EncryptionSource encryption,
                                 std::function<void()> invalidateList, ServiceOptions options)
    : store_(store),
      socket_(socket),
      encryption_(std::move(encryption)),
      invalidateList_(std::move(invalidateList)),
      options_(std::move(options)) {}

// Marks the service stopped for every later alive check and drops every remembered data key.
void ArtifactService::stop() {
    stopped_ = true;
    keys_.clear();
}

// Called after each suspension point, so a call whose answer arrives after sign-out throws instead
// of writing to the store.
void ArtifactService::alive() const {
    if (stopped_) throw ArtifactError("Not authenticated");
}

// A stopped service, an empty encryption source, and a source that returns null all count as
// signed out.
std::shared_ptr<crypto::Encryption> ArtifactService::encryptionOrThrow() const {
    alive();
    auto enc = encryption_ ? encryption_() : nullptr;
    if (!enc) throw ArtifactError("Not authenticated");
    return enc;
}

// options_.now lets tests fix the clock; otherwise this gives milliseconds since the epoch from
// the system clock, as a double to match JSON numbers.
double ArtifactService::now() const {
    if (options_.now) return options_.now();
    using namespace std::chrono;
    return static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// A later key for the same id replaces the earlier one.
void ArtifactService::remember(const std::string& id, const crypto::Key& key) { keys_.insert_or_assign(id, key); }

// Goes through keepLoadedBody, so a record that arrives without its body does not erase a body
// already loaded for the same body version.
void ArtifactService::put(json::object record) {
    const auto id = stringField(record, "id").value_or("");
    const auto& stored = store_.artifacts();
    auto old = stored.find(id);
    keepLoadedBody(record, old == stored.end() ? nullptr : &old->second);
    store_.updateArtifact(std::move(record));
}

// Sends the request up to attempts times, and at least once even when attempts is zero or less;
// retried, when given, is set once another attempt is coming.
asio::awaitable<net::HttpResponse> ArtifactService::call(std::string path, std::string method, std::string body,
                                                          std::string what, std::vector<unsigned> definitive,
                                                          int attempts, bool* retried) {
    // Holding self keeps the service alive across every co_await, even if its owner drops it.
    auto self = shared_from_this();
    std::string failure = "Failed to " + what;
    for (int attempt = 1;; ++attempt) {
        // The request is rebuilt on each attempt because it is moved into the socket.
        net::HttpRequest r;
        r.method = method;
        r.headers.emplace_back("Content-Type", "application/json");
        r.body = body;
        std::optional<net::HttpResponse> response;
        try {
            auto sent = socket_.request(path, std::move(r));
            response = co_await std::move(sent);
        } catch (const boost::system::system_error& e) {
            // Cancellation of the awaiting coroutine ends the call at once and is never retried.
            if (e.code() == asio::error::operation_aborted) throw;
            failure = "Failed to " + what;
        } catch (const std::exception&) {
            failure = "Failed to " + what;
        }
        // Checked even when a response arrived, so a sign-out during the request throws "Not
        // authenticated" here.
        alive();
        if (response) {
            const bool definitiveStatus =
                std::find(definitive.begin(), definitive.end(), response->status) != definitive.end();
            // A definitive status, such as 404 for a fetch, is returned like a success for the
            // caller to interpret.
            if (response->ok() || definitiveStatus) co_return std::move(*response);
            // For example, a 503 while fetching an artifact leaves "Failed to fetch artifact:
            // 503", while a request that threw leaves the text without a status.
            failure = "Failed to " + what + ": " + std::to_string(response->status);
        }
        // The error thrown carries the failure text of the last attempt.
        if (attempt >= attempts) throw ArtifactError(failure);
        if (retried) *retried = true;
        // With BackoffOptions' defaults (250 to 1000 ms over 50 failures), the first wait is drawn
        // from 0 to 265 ms and the second from 0 to 280 ms.
        const auto ceiling = std::max<std::int64_t>(0, async::backoffCeiling(options_.backoff, attempt));
        const auto ms = options_.backoff.random
                            ? options_.backoff.random(ceiling)
                            : static_cast<std::int64_t>(randombytes_uniform(static_cast<std::uint32_t>(ceiling) + 1));
        // options_.backoff.delay replaces the timer so tests can control time.
        if (options_.backoff.delay) {
            auto wait = options_.backoff.delay(async::Milliseconds(ms));
            co_await std::move(wait);
        } else {
            auto wait = async::delay(async::Milliseconds(ms));
            co_await std::move(wait);
        }
        // A sign-out during the wait stops the loop before another request is sent.
        alive();
    }
}

asio::awaitable<void> ArtifactService::fetchList() {
    auto self = shared_from_this();
    auto enc = encryptionOrThrow();
    // The store version is read before the request and handed to applyArtifacts together with the
    // list.
    const auto asOf = store_.artifactsVersion();
    // Only one attempt, because the queue that runs the list retries by itself.
    auto responseCall = call("/v1/artifacts", "GET", {}, "fetch artifacts", {}, 1);
    auto response = co_await std::move(responseCall);
    const auto answer = parse(response.body);
    const json::array* items = answer ? answer->if_array() : nullptr;
    // The relay may answer with a bare array or with an object that holds it under "artifacts".
    if (!items && answer && answer->is_object()) items = encoding::arrayField(answer->as_object(), "artifacts");
    // An answer in neither shape, or one that is not JSON, fails the whole list and leaves the
    // store unchanged.
    if (!items) throw std::runtime_error("Failed to fetch artifacts: malformed answer");
    std::vector<json::object> list;
    for (const auto& item : *items) {
        const auto* o = item.if_object();
        // Items that are not objects are skipped rather than failing the list.
        if (!o) continue;
        auto opened = openServerRecord(*o, *enc, false);
        if (!opened) continue;  // its key does not open: not listed
        remember(stringField(opened->record, "id").value_or(""), opened->key);
        list.push_back(std::move(opened->record));
    }
    store_.applyArtifacts(list, asOf);
}

asio::awaitable<std::optional<json::object>> ArtifactService::fetchWithBody(std::string id) {
    auto self = shared_from_this();
    try {
        auto enc = encryptionOrThrow();
        auto path = itemPath(id);
        // 404 is definitive here: it means the relay no longer has the artifact.
        auto responseCall = call(std::move(path), "GET", {}, "fetch artifact", {404}, options_.attempts);
        auto response = co_await std::move(responseCall);
        // The artifact and its key are dropped locally so the store matches the relay.
        if (response.status == 404) {
            store_.deleteArtifact(id);
            keys_.erase(id);
            co_return std::nullopt;
        }
        const auto answer = parse(response.body);
        const auto* o = answer ? answer->if_object() : nullptr;
        // A malformed answer leaves the store as it was.
        if (!o) co_return std::nullopt;
        auto opened = openServerRecord(*o, *enc, true);
        // A record that names another id is ignored, so it cannot overwrite a different artifact.
        if (!opened || stringField(opened->record, "id") != id) co_return std::nullopt;
        remember(id, opened->key);
        store_.updateArtifact(opened->record);
        co_return std::move(opened->record);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
    }
    co_return std::nullopt;
}

asio::awaitable<std::string> ArtifactService::create(std::optional<std::string> title, std::optional<std::string> body,
                                                      std::optional<json::value> sessions,
                                                      std::optional<json::value> draft) {
    auto self = shared_from_this();
    auto enc = encryptionOrThrow();
    // The id and a fresh random data key are made here, before call, so a retried POST sends the
    // same id, header, body and wrapped key.
    std::string id = crypto::Encryption::generateId();
    const crypto::Key key = crypto::randomKey();
    const crypto::AES256Encryption sealer(key);
    const Header header{title, sessions, draft};
    // The wrapped key is sent with the request and later compared to tell this creation apart from
    // another artifact with the same id.
    const std::string wrapped = encoding::encodeBase64(enc->encryptEncryptionKey(key));
    json::object request{{"id", id},
                         {"header", encryptHeader(sealer, header)},
                         {"body", encryptBody(sealer, body)},
                         {"dataEncryptionKey", wrapped}};
    bool retried = false;
    // 409 is definitive, so an id clash reaches the code below instead of being retried.
    auto responseCall = call("/v1/artifacts", "POST", json::serialize(request), "create artifact", {409},
                                  options_.attempts, &retried);
    auto response = co_await std::move(responseCall);
    std::optional<json::value> answer;
    if (response.status == 409) {
        // After an attempt whose answer was lost, the taken id may be our own artifact.
        bool ours = false;
        // Without a retry, a 409 can only mean another artifact holds the id.
        if (retried) {
            auto path = itemPath(id);
            auto checkCall = call(std::move(path), "GET", {}, "create artifact", {404}, options_.attempts);
            auto check = co_await std::move(checkCall);
            // A 404 or any other non-success leaves answer empty, so ours stays false.
            answer = check.ok() ? parse(check.body) : std::nullopt;
            const auto* o = answer ? answer->if_object() : nullptr;
            // When the stored wrapped key matches the one just sent, the lost attempt was ours,
            // and this GET answer supplies the versions and times used below.
            ours = o && stringField(*o, "dataEncryptionKey") == wrapped;
        }
        if (!ours) throw ArtifactError("Artifact ID already exists");
    } else {
        answer = parse(response.body);
    }
    // A body that is not a JSON object fails the creation even after a success status.
    const auto* a = answer ? answer->if_object() : nullptr;
    if (!a) throw ArtifactError("Failed to create artifact");
    // One id everywhere: the relay's record, its pushes and this store name the same.
    if (auto named = stringField(*a, "id"); named && !named->empty()) id = *named;
    remember(id, key);
    // The local record is built from the plaintext just sent, so nothing has to be decrypted.
    json::object record{{"id", id}, {"title", orNull(title)}};
    if (sessions) record["sessions"] = *sessions;
    if (draft) record["draft"] = *draft;
    record["body"] = orNull(body);
    // Fields the relay omits get defaults: headerVersion 1, seq 0, and now() for both times;
    // bodyVersion is left out when absent.
    record["headerVersion"] = wholeField(*a, "headerVersion").value_or(1);
    if (const auto v = wholeField(*a, "bodyVersion")) record["bodyVersion"] = *v;
    record["seq"] = wholeField(*a, "seq").value_or(0);
    record["createdAt"] = numberField(*a, "createdAt").value_or(now());
    record["updatedAt"] = numberField(*a, "updatedAt").value_or(now());
    record["isDecrypted"] = true;
    put(std::move(record));
    co_return id;
}

asio::awaitable<UpdateOutcome> ArtifactService::update(std::string id, std::optional<std::string> title,
                                                        std::optional<std::string> body, Base base) {
    auto self = shared_from_this();
    auto enc = encryptionOrThrow();
    // Only artifacts already in the store can be updated.
    if (!store_.artifacts().count(id)) throw ArtifactError("Artifact not found");
    // Absent and empty differ here, so a title going from nullopt to "" counts as changed. The
    // header part is judged by the title alone; sessions and draft are taken from base.
    const bool headerChanged = title != base.title;
    const bool bodyChanged = body != base.body;
    // Nothing differs, so no request is made.
    if (!headerChanged && !bodyChanged) co_return UpdateOutcome::unchanged;

    auto known = keys_.find(id);
    // The relay is asked first when the data key is unknown, or when the body changes but the
    // editor knew no body version to expect.
    if (known == keys_.end() || (bodyChanged && !base.bodyVersion)) {
        auto path = itemPath(id);
        auto responseCall = call(std::move(path), "GET", {}, "update artifact", {404}, options_.attempts);
        auto response = co_await std::move(responseCall);
        if (response.status == 404) throw ArtifactError("Artifact not found");
        const auto answer = parse(response.body);
        const auto* o = answer ? answer->if_object() : nullptr;
        if (!o) throw ArtifactError("Failed to update artifact");
        if (known == keys_.end()) {
            // Unwraps the artifact's data key with the account's encryption.
            auto key = enc->decryptEncryptionKey(stringField(*o, "dataEncryptionKey").value_or(""));
            if (!key) throw ArtifactError("Failed to decrypt encryption key");
            remember(id, *key);
        }
        // A body version the editor did not know is the relay's; the header keeps the editor's.
        if (!base.bodyVersion) base.bodyVersion = wholeField(*o, "bodyVersion");
        // Looked up again, because known was end() when the key had to be fetched.
        known = keys_.find(id);
        if (known == keys_.end()) throw ArtifactError("Failed to update artifact");
    }
    const crypto::AES256Encryption sealer(known->second);
    // The header seals title, sessions and draft together, so the editor's sessions and draft are
    // written back along with the new title.
    const Header header{title, base.sessions, base.draft};
    json::object request;
    // Each changed part is sent with the version it was based on, so the relay can refuse a write
    // over a newer version.
    if (headerChanged) {
        request["header"] = encryptHeader(sealer, header);
        request["expectedHeaderVersion"] = base.headerVersion;
    }
    if (bodyChanged) {
        request["body"] = encryptBody(sealer, body);
        // With no known body version, 0 is sent as the expected version.
        request["expectedBodyVersion"] = base.bodyVersion.value_or(0);
    }
    auto path = itemPath(id);
    auto responseCall = call(std::move(path), "POST", json::serialize(request), "update artifact", {404},
                                  options_.attempts);
    auto response = co_await std::move(responseCall);
    if (response.status == 404) throw ArtifactError("Artifact not found");
    const auto answer = parse(response.body);
    const auto* a = answer ? answer->if_object() : nullptr;
    if (!a) throw ArtifactError("Failed to update artifact");
    // An answer can still report failure: "version-mismatch" becomes UpdateOutcome::conflict
    // rather than an error, and any other failure throws.
    if (encoding::boolField(*a, "success") != true) {
        if (stringField(*a, "error") == "version-mismatch") co_return UpdateOutcome::conflict;
        throw ArtifactError("Failed to update artifact");
    }
    // Only what was written changes: a part written elsewhere meanwhile stays as the store has it.
    auto stored = store_.artifacts().find(id);
    // An artifact deleted from the store while the request ran is added back, holding only its id
    // and the parts just written.
    json::object record = stored != store_.artifacts().end() ? stored->second : json::object{{"id", id}};
    if (headerChanged) {
        record["title"] = orNull(title);
        // sessions and draft are removed before being set from base, so a field absent from base
        // is absent from the record too.
        record.erase("sessions");
        record.erase("draft");
        if (base.sessions) record["sessions"] = *base.sessions;
        if (base.draft) record["draft"] = *base.draft;
        // For example, a base headerVersion of 3 with no version in the answer gives 4.
        record["headerVersion"] = wholeField(*a, "headerVersion").value_or(base.headerVersion + 1);
        record["isDecrypted"] = true;
    }
    if (bodyChanged) {
        record["body"] = orNull(body);
        // Likewise, a base bodyVersion of 5 gives 6, and no base body version gives 1.
        record["bodyVersion"] = wholeField(*a, "bodyVersion").value_or(base.bodyVersion.value_or(0) + 1);
    }
    // updatedAt is local time, not the relay's time.
    record["updatedAt"] = now();
    store_.updateArtifact(std::move(record));
    co_return UpdateOutcome::saved;
}

asio::awaitable<void> ArtifactService::remove(std::string id) {
    auto self = shared_from_this();
    // Called only so that it throws when signed out; deleting needs no data key.
    encryptionOrThrow();
    auto path = itemPath(id);
    // A 404 is accepted, so an artifact already gone from the relay is removed locally like a
    // deleted one.
    auto doneCall = call(std::move(path), "DELETE", {}, "delete artifact", {404}, options_.attempts);
    co_await std::move(doneCall);
    // Any other failure throws from call before this line, leaving the store and the key
    // untouched.
    store_.deleteArtifact(id);
    keys_.erase(id);
}

void ArtifactService::handleUpdate(const formats::UpdateContainer& c) {
    // Pushes after sign-out, or without encryption, are dropped silently instead of throwing.
    if (stopped_) return;
    auto enc = encryption_ ? encryption_() : nullptr;
    if (!enc) return;
    using K = formats::UpdateKind;
    const auto id = stringField(c.body, "artifactId");
    // A push without an artifactId is ignored.
    if (!id) return;
    switch (c.kind) {
        case K::NewArtifact: {
            auto opened = openNewArtifact(c.body, *enc);
            if (!opened) return;  // its key does not open
            remember(*id, opened->key);
            // Goes through put, so a pushed record without a body keeps a loaded body of the same
            // version.
            put(std::move(opened->record));
            break;
        }
        case K::UpdateArtifact: {
            const auto& stored = store_.artifacts();
            auto it = stored.find(*id);
            auto key = keys_.find(*id);
            // Without the stored record or its key the change cannot be applied, so a fresh list
            // is requested instead.
            if (it == stored.end() || key == keys_.end()) {
                if (invalidateList_) invalidateList_();
                return;
            }
            store_.updateArtifact(applyArtifactUpdate(it->second, key->second, c.body, c.seq, c.createdAt));
            break;
        }
        // Deletes locally even when the artifact was never known.
        case K::DeleteArtifact:
            store_.deleteArtifact(*id);
            keys_.erase(*id);
            break;
        // Other update kinds are not handled here.
        default: break;
    }
}

}  // namespace quorvel::artifacts
