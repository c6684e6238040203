// Creation, start and stop of the engine, its queues and their plumbing; the
// queues' commands live in one file per concern next to this one.
#include "sync/engine_internal.hpp"
#include "encoding/base64.hpp"
#include "encoding/bytes.hpp"
#include "formats/records.hpp"
#include "sync/rpc_encryption.hpp"

namespace quorvel::sync {

namespace asio = boost::asio;
using namespace detail;

namespace {

// The `sub` claim of a "header.payload.signature" token; throws when the token is malformed.
std::string tokenSubject(const std::string& token) {
    // A valid token has exactly two dots and three non-empty parts. "a.b.c" passes. "a..c",
    // ".b.c", "a.b." and "a.b.c.d" all throw.
    const auto first = token.find('.');
    const auto second = first == std::string::npos ? std::string::npos : token.find('.', first + 1);
    if (second == std::string::npos || token.find('.', second + 1) != std::string::npos || first == 0 ||
        second == first + 1 || second + 1 == token.size())
        throw std::invalid_argument("Invalid token format");
    std::string claimsText;
    try {
        // Only the middle part is decoded, as base64url; the signature is not checked.
        auto bytes = encoding::decodeBase64(std::string_view(token).substr(first + 1, second - first - 1),
                                            encoding::Base64Variant::Base64Url);
        claimsText.assign(bytes.begin(), bytes.end());
    } catch (const encoding::EncodingError&) {
        throw std::invalid_argument("Invalid token format");
    }
    boost::system::error_code ec;
    auto claims = json::parse(claimsText, ec);
    // A parse error, non-object claims and a missing `sub` all end in the same `invalid_argument`.
    const auto* sub = !ec && claims.is_object() ? claims.as_object().if_contains("sub") : nullptr;
    if (!sub || !sub->is_string()) throw std::invalid_argument("Invalid token format");
    return std::string(sub->as_string());
}

}  // namespace

json::object ResumeSessionPayload::toJson() const {
    json::object o{{"flavor", flavor}, {"providerSessionId", providerSessionId}, {"session", session}};
    // When there is no conversation id, the key is left out of the JSON rather than set to null.
    if (providerConversationId) o["providerConversationId"] = *providerConversationId;
    return o;
}

// ---- construction and lifetime

std::shared_ptr<SyncEngine> SyncEngine::create(asio::any_io_executor executor, store::Store& store,
                                               device::DeviceState& state, net::ApiSocket& socket,
                                               SyncOptions options, SyncHooks hooks) {
    // The engine must be owned by a `shared_ptr`, because its queues and `start` call
    // `weak_from_this` and `shared_from_this`.
    return std::shared_ptr<SyncEngine>(
        new SyncEngine(std::move(executor), store, state, socket, std::move(options), std::move(hooks)));
}

SyncEngine::SyncEngine(asio::any_io_executor executor, store::Store& store, device::DeviceState& state,
                       net::ApiSocket& socket, SyncOptions options, SyncHooks hooks)
    : executor_(std::move(executor)),
      store_(store),
      state_(state),
      socket_(socket),
      options_(std::move(options)),
      hooks_(std::move(hooks)) {
    // A caller-supplied timer factory takes precedence over the Asio timer.
    auto timer = options_.makeTimer ? options_.makeTimer() : std::make_unique<async::AsioTimer>(executor_);
    // The handler captures the raw engine pointer. The accumulator is owned by the engine, and
    // `stop` cancels its timer.
    activity_ = std::make_unique<ActivityUpdateAccumulator>(
        [this](const ActivityUpdateAccumulator::Pending& updates) { flushActivityUpdates(updates); },
        options_.activityDelay, std::move(timer));
}

// Destruction always runs `stop`, which returns at once if it already ran.
SyncEngine::~SyncEngine() { stop(); }

void SyncEngine::stop() {
    if (stopped_) return;
    // Set first, so that socket callbacks, queue commands and `alive` see the stop during the
    // teardown below.
    stopped_ = true;
    // Unsubscribing comes before the queues stop, so no further socket message reaches the engine.
    for (auto& unsubscribe : socketSubscriptions_) unsubscribe();
    socketSubscriptions_.clear();
    // These queue pointers stay null when `start` failed before `initialize`, hence the check.
    for (auto* q : {&sessionsSync_, &machinesSync_, &settingsSync_, &profileSync_, &artifactsSync_, &friendsSync_,
                    &feedSync_})
        if (*q) (*q)->stop();
    for (auto& [id, s] : sessions_) s->stop();
    // Pending activity events are dropped, not flushed.
    activity_->cancel();
    if (started_) logLine("stopped");
}

void SyncEngine::alive() const {
    // Called after awaits. A stopped engine then ends the running command with `SyncStopped`
    // instead of letting it touch state.
    if (stopped_) throw SyncStopped();
}

double SyncEngine::now() const {
    // Milliseconds since the Unix epoch as a double, unless the options supply a clock.
    if (options_.now) return options_.now();
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

namespace {

// Queue commands hold the engine only while they run, and do nothing once it stopped.
template <class Fn>
asio::awaitable<void> runWith(std::weak_ptr<SyncEngine> weak, Fn fn) {
    // The strong pointer lives for the whole command, across its awaits.
    auto self = weak.lock();
    if (!self || self->stopped()) co_return;
    co_await fn(*self);
}

// Counts a queue's failures since its last success.
struct FailureCount {
    std::int64_t count = 0;
};

// A queue command that resets its failure count when it succeeds.
template <class Fn>
asio::awaitable<void> counted(std::shared_ptr<FailureCount> failures, Fn fn) {
    co_await fn();
    // Reached only when `fn` completes without throwing, so a failure leaves the count growing.
    failures->count = 0;
}

}  // namespace

// Every failure is counted; the 1st, 2nd, 4th, 8th ... reach the developer
// log, so a queue that retries forever leaves a trace without flooding it.
async::BackoffOptions SyncEngine::queueBackoff(std::string name, const std::shared_ptr<void>& counter) const {
    auto options = options_.backoff;
    // The cast assumes the counter was created as a `FailureCount`; `makeQueue` and
    // `makeSessionQueue` both pass one.
    auto failures = std::static_pointer_cast<FailureCount>(counter);
    // Any `onError` already present in the options still runs first.
    options.onError = [name = std::move(name), failures, previous = options.onError](std::exception_ptr error, int n) {
        if (previous) previous(error, n);
        // Errors that `isStop` recognizes are neither counted nor logged.
        if (isStop(error)) return;
        const auto count = ++failures->count;
        // Power-of-two test: 1, 2, 4 and 8 log. For 3, 3 & 2 = 2, and for 6, 6 & 5 = 4, so neither
        // logs.
        if ((count & (count - 1)) == 0)
            logLine(name + " failed (" + std::to_string(count) + (count == 1 ? " failure" : " failures") +
                    " in a row): " + failureText(error));
    };
    return options;
}

std::unique_ptr<async::InvalidateSync> SyncEngine::makeQueue(std::string name, asio::awaitable<void> (SyncEngine::*command)()) {
    // One counter per queue, shared by `counted`, which resets it, and by `onError`, which
    // increments it.
    auto failures = std::make_shared<FailureCount>();
    auto backoff = queueBackoff(std::move(name), failures);
    return std::make_unique<async::InvalidateSync>(
        executor_,
        [weak = weak_from_this(), command, failures] {
            return counted(failures, [weak, command] {
                return runWith(weak, [command](SyncEngine& e) { return (e.*command)(); });
            });
        },
        std::move(backoff));
}

std::unique_ptr<async::InvalidateSync> SyncEngine::makeSessionQueue(
    const std::shared_ptr<SessionSync>& session, std::string name,
    asio::awaitable<void> (SyncEngine::*command)(std::shared_ptr<SessionSync>)) {
    // The queue lives in the session's record, so it holds the record weakly.
    std::weak_ptr<SessionSync> weakSession = session;
    auto failures = std::make_shared<FailureCount>();
    // The log name includes the session id, for example "messages of " followed by the id.
    auto backoff = queueBackoff(std::move(name) + " " + session->id, failures);
    return std::make_unique<async::InvalidateSync>(
        executor_,
        [weak = weak_from_this(), weakSession, command, failures] {
            return counted(failures, [weak, weakSession, command] {
                return runWith(weak, [weakSession, command](SyncEngine& e) -> asio::awaitable<void> {
                    auto s = weakSession.lock();
                    // Once its session is gone or marked deleted, a queued run ends quietly
                    // without counting as a failure.
                    if (!s || s->deleted) co_return;
                    co_await (e.*command)(std::move(s));
                });
            });
        },
        std::move(backoff));
}

std::shared_ptr<SyncEngine::SessionSync> SyncEngine::sessionSync(const std::string& sessionId) {
    auto it = sessions_.find(sessionId);
    if (it != sessions_.end()) return it->second;
    // Created on first use, with both per-session queues, by this method.
    auto s = std::make_shared<SessionSync>(sessionId, executor_);
    s->messages = makeSessionQueue(s, "messages of", &SyncEngine::fetchMessages);
    s->send = makeSessionQueue(s, "sending to", &SyncEngine::flushOutbox);
    // A record created after `stop` is still stored, but with its queues already stopped.
    if (stopped_) s->stop();
    sessions_.emplace(sessionId, s);
    return s;
}

// ---- start

asio::awaitable<void> SyncEngine::syncCreate(auth::AuthCredentials credentials) {
    co_await start(std::move(credentials), true);
}

asio::awaitable<void> SyncEngine::syncRestore(auth::AuthCredentials credentials) {
    co_await start(std::move(credentials), false);
}

asio::awaitable<void> SyncEngine::start(auth::AuthCredentials credentials, bool create) {
    if (started_ || stopped_) co_return;
    // A failed start cannot be retried on the same engine: any later `start` returns at once.
    started_ = true;  // a start that fails still counts
    bool socketConfigured = false;
    std::exception_ptr failed;
    try {
        // Everything that can refuse the credentials runs before the socket is touched.
        const crypto::Key secret = crypto::decodeAccountSecret(credentials.secret);
        serverID_ = tokenSubject(credentials.token);
        encryption_ =
            std::make_shared<crypto::Encryption>(crypto::Encryption::create(secret, formats::recordPayloadValidator()));
        anonID_ = encryption_->anonID();
        credentials_ = std::move(credentials);

        // The token is read at each call through a weak pointer, and the source returns nothing
        // once the engine stops.
        socket_.setCredentialsSource([weak = weak_from_this()]() -> std::optional<std::string> {
            auto self = weak.lock();
            if (!self || self->stopped_) return std::nullopt;
            return self->credentials_.token;
        });
        // Set once the socket has been changed, so the failure path resets the socket only when
        // needed.
        socketConfigured = true;
        socket_.initialize(net::ApiSocketConfig{options_.endpoint, credentials_.token}, std::make_shared<AccountRpcEncryption>(encryption_));
        if (options_.copySocketStatus)
            socketSubscriptions_.push_back(socket_.onStatusChange([this](net::SocketStatus status) {
                if (!stopped_) store_.setSocketStatus(status);
            }));
        logLine(create ? "started for a new sign-in" : "started with stored credentials");
        // Cached lists are loaded only when restoring; a new sign-in has no cache to read.
        if (!create) loadCachedLists();
        initialize();
        // A new sign-in waits for the first settings and profile runs. `alive` throws if a stop
        // came during either wait.
        if (create) {
            co_await settingsSync_->awaitQueue();
            alive();
            co_await profileSync_->awaitQueue();
            alive();
        }
    } catch (...) {
        failed = std::current_exception();
    }
    if (!failed) co_return;
    // Stopped from outside (sign-out): the socket may already serve the next account.
    if (!stopped_) {
        logLine("could not start: " + failureText(failed));
        stop();
        if (socketConfigured) socket_.reset();
        encryption_.reset();
    }
    std::rethrow_exception(failed);
}

void SyncEngine::initialize() {
    // Each unsubscribe function is kept so that `stop` can detach it.
    socketSubscriptions_.push_back(socket_.onMessage("update", [this](const json::value& data) { handleUpdate(data); }));
    socketSubscriptions_.push_back(
        socket_.onMessage("ephemeral", [this](const json::value& data) { handleEphemeralUpdate(data); }));
    socketSubscriptions_.push_back(socket_.onReconnected([this] { onReconnected(); }));

    // An absent setting reaches `truthy` as a null pointer.
    if (hooks_.setAnalyticsOptOut) hooks_.setAnalyticsOptOut(truthy(state_.settings().if_contains("analyticsOptOut")));

    sessionsSync_ = makeQueue("sessions", &SyncEngine::fetchSessions);
    settingsSync_ = makeQueue("settings", &SyncEngine::syncSettings);
    profileSync_ = makeQueue("profile", &SyncEngine::fetchProfile);
    machinesSync_ = makeQueue("machines", &SyncEngine::fetchMachines);
    friendsSync_ = makeQueue("friends", &SyncEngine::fetchFriends);
    artifactsSync_ = makeQueue("artifacts", &SyncEngine::fetchArtifacts);
    feedSync_ = makeQueue("feed", &SyncEngine::fetchFeed);
    // The saved outbox is restored before the queues are first invalidated.
    restoreOutbox();
    for (auto* q : {&sessionsSync_, &settingsSync_, &profileSync_, &machinesSync_, &friendsSync_, &artifactsSync_,
                    &feedSync_})
        (*q)->invalidate();
    // The coroutine holds a strong pointer, keeping the engine alive until the first sessions and
    // machines runs finish.
    spawnDetached(executor_, [](std::shared_ptr<SyncEngine> self) -> asio::awaitable<void> {
        co_await self->awaitReady();
    }(shared_from_this()));
}

asio::awaitable<void> SyncEngine::awaitReady() {
    co_await sessionsSync_->awaitQueue();
    co_await machinesSync_->awaitQueue();
    // `readyApplied_` makes this path apply ready only once. `loadCachedLists` calls `applyReady`
    // directly on its own.
    if (stopped_ || readyApplied_) co_return;
    readyApplied_ = true;
    store_.applyReady();
    logLine("sessions and machines loaded");
}

// ---- HTTP

asio::awaitable<net::HttpResponse> SyncEngine::request(std::string path, std::string method, std::string body) {
    net::HttpRequest r;
    r.method = std::move(method);
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
    auto response = co_await socket_.request(std::move(path), std::move(r));
    // A response that arrives after `stop` throws `SyncStopped` instead of being returned.
    alive();
    co_return response;
}


void SyncEngine::onReconnected() {
    if (stopped_) return;
    logLine("channel connected; refetching");
    // Settings and profile are not refetched on reconnect. Becoming active refetches profile, but
    // never settings.
    for (auto* q : {&sessionsSync_, &machinesSync_, &artifactsSync_, &friendsSync_, &feedSync_}) (*q)->invalidate();
    if (const auto& data = store_.sessionsData()) {
        for (const auto& entry : *data) {
            // Separator entries in the session list carry no session to refetch.
            if (entry.separator) continue;
            invalidateMessages(entry.value);
            invalidateGitStatus(entry.value);
        }
    }
    // Every known session's outbox is retried after a reconnect.
    for (auto& [id, s] : sessions_) s->send->invalidate();
}

void SyncEngine::setAppState(AppState state) {
    // Only the change into `active` refetches; a repeated `active` does nothing. `sessionsSync_`
    // is null until `initialize` has run.
    const bool becameActive = state == AppState::active && appState_ != AppState::active;
    appState_ = state;
    if (!becameActive || stopped_ || !sessionsSync_) return;
    for (auto* q : {&profileSync_, &machinesSync_, &sessionsSync_, &artifactsSync_, &friendsSync_, &feedSync_})
        (*q)->invalidate();
}

// ---- resume

std::optional<ResumeSessionPayload> SyncEngine::getSessionResumePayload(const std::string& sessionId) const {
    const auto* s = store_.session(sessionId);
    if (!s || !s->metadata || !s->metadata->is_object() || !encryption_) return std::nullopt;
    const auto& md = s->metadata->as_object();
    if (!stringField(md, "machineId")) return std::nullopt;
    if (stringField(md, "lifecycleState") == "archived") return std::nullopt;
    const auto flavor = stringField(md, "flavor");
    // A missing flavor also fails this test, so a session without one returns `nullopt`.
    if (flavor != "claude" && flavor != "codex") return std::nullopt;
    const auto providerId = stringField(md, *flavor == "claude" ? "claudeSessionId" : "codexSessionId");
    if (!providerId) return std::nullopt;
    ResumeSessionPayload p;
    p.flavor = *flavor;
    p.providerSessionId = *providerId;
    // The conversation id stays `nullopt` when the metadata lacks it.
    if (*flavor == "codex") p.providerConversationId = stringField(md, "codexConversationId");
    std::optional<crypto::Key> dataKey;
    if (auto it = sessions_.find(sessionId); it != sessions_.end()) dataKey = it->second->dataKey;
    // Without a recorded data key, the legacy secret is sent, and `encryptionVariant` below says
    // "legacy" to match.
    const crypto::Key key = dataKey ? *dataKey : encryption_->getLegacySecret();
    p.session = json::object{
        {"id", s->id},
        {"seq", s->seq},
        {"metadata", *s->metadata},
        {"metadataVersion", s->metadataVersion},
        {"agentState", s->agentState ? *s->agentState : json::value(nullptr)},
        {"agentStateVersion", s->agentStateVersion},
        {"encryptionKey", encoding::encodeBase64(key.bytes(), encoding::Base64Variant::Base64)},
        {"encryptionVariant", dataKey ? std::string_view("dataKey") : std::string_view("legacy")},
    };
    return p;
}

}  // namespace quorvel::sync
