#include "sync/engine.hpp"

#include "encoding/base64.hpp"
#include "encoding/bytes.hpp"
#include "encoding/json_fields.hpp"
#include "formats/account.hpp"
#include "formats/records.hpp"
#include "log/dev_log.hpp"
#include "messages/normalize.hpp"
#include "messages/outgoing.hpp"
#include "settings/profile.hpp"
#include "settings/settings.hpp"
#include "sync/decoders.hpp"
#include "sync/rpc_encryption.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>

namespace quorvel::sync {

namespace asio = boost::asio;

namespace {

void logLine(const std::string& line) { log::devLog().append("sync: " + line); }

using encoding::stringField;
using encoding::wholeField;

json::value parseBody(const net::HttpResponse& response) {
    boost::system::error_code ec;
    auto value = json::parse(response.body, ec);
    return ec ? json::value(nullptr) : value;
}

// The `sub` claim of a "header.payload.signature" token; throws when the token is malformed.
std::string tokenSubject(const std::string& token) {
    const auto first = token.find('.');
    const auto second = first == std::string::npos ? std::string::npos : token.find('.', first + 1);
    if (second == std::string::npos || token.find('.', second + 1) != std::string::npos || first == 0 ||
        second == first + 1 || second + 1 == token.size())
        throw std::invalid_argument("Invalid token format");
    std::string claimsText;
    try {
        auto bytes = encoding::decodeBase64(std::string_view(token).substr(first + 1, second - first - 1),
                                            encoding::Base64Variant::Base64Url);
        claimsText.assign(bytes.begin(), bytes.end());
    } catch (const encoding::EncodingError&) {
        throw std::invalid_argument("Invalid token format");
    }
    boost::system::error_code ec;
    auto claims = json::parse(claimsText, ec);
    const auto* sub = !ec && claims.is_object() ? claims.as_object().if_contains("sub") : nullptr;
    if (!sub || !sub->is_string()) throw std::invalid_argument("Invalid token format");
    return std::string(sub->as_string());
}

// Turn boundaries the record announces: +1 started, -1 ended, 0 neither.
int turnBoundary(const json::value& record) {
    const auto* o = record.if_object();
    const auto* content = o ? o->if_contains("content") : nullptr;
    const auto* c = content ? content->if_object() : nullptr;
    if (!c) return 0;
    const auto t = stringField(*c, "type");
    const auto* data = c->if_contains("data");
    const auto* d = data ? data->if_object() : nullptr;
    if (!t || !d) return 0;
    if (*t == "acp" || *t == "codex") {
        const auto dt = stringField(*d, "type");
        if (dt == "task_complete" || dt == "turn_aborted") return -1;
        if (dt == "task_started") return 1;
    } else if (*t == "session") {
        const auto* ev = d->if_contains("ev");
        const auto e = ev && ev->is_object() ? stringField(ev->as_object(), "t") : std::nullopt;
        if (e == "turn-end") return -1;
        if (e == "turn-start") return 1;
    }
    return 0;
}

bool truthy(const json::value* v) { return v && v->is_bool() && v->as_bool(); }

// Whether a decrypted agent state marks the session as driven from the terminal.
bool controlledByUser(const std::optional<json::value>& agentState) {
    const auto* o = agentState ? agentState->if_object() : nullptr;
    return o && truthy(o->if_contains("controlledByUser"));
}

const json::object* pendingRequests(const std::optional<json::value>& agentState) {
    const auto* o = agentState ? agentState->if_object() : nullptr;
    const auto* r = o ? o->if_contains("requests") : nullptr;
    return r ? r->if_object() : nullptr;
}

std::string randomUuid() { return crypto::Encryption::generateId(); }

}  // namespace

json::object ResumeSessionPayload::toJson() const {
    json::object o{{"flavor", flavor}, {"providerSessionId", providerSessionId}, {"session", session}};
    if (providerConversationId) o["providerConversationId"] = *providerConversationId;
    return o;
}

struct SyncEngine::SessionSync {
    explicit SessionSync(std::string sessionId, const asio::any_io_executor& executor)
        : id(std::move(sessionId)), lock(std::make_shared<async::AsyncLock>(executor)) {}
    std::string id;
    std::unique_ptr<async::InvalidateSync> messages;
    std::unique_ptr<async::InvalidateSync> send;
    std::optional<std::int64_t> lastSeq;
    struct Outgoing {
        std::string localId;
        std::string content;
    };
    std::vector<Outgoing> outbox;
    std::vector<messages::NormalizedMessage> queue;
    bool draining = false;
    std::shared_ptr<async::AsyncLock> lock;
    std::optional<crypto::Key> dataKey;
    bool deleted = false;

    void stop() {
        deleted = true;
        if (messages) messages->stop();
        if (send) send->stop();
    }
};

// ---- construction and lifetime

std::shared_ptr<SyncEngine> SyncEngine::create(asio::any_io_executor executor, store::Store& store,
                                               device::DeviceState& state, net::ApiSocket& socket,
                                               SyncOptions options, SyncHooks hooks) {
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
    auto timer = options_.makeTimer ? options_.makeTimer() : std::make_unique<async::AsioTimer>(executor_);
    activity_ = std::make_unique<ActivityUpdateAccumulator>(
        [this](const ActivityUpdateAccumulator::Pending& updates) { flushActivityUpdates(updates); },
        options_.activityDelay, std::move(timer));
}

SyncEngine::~SyncEngine() { stop(); }

void SyncEngine::stop() {
    if (stopped_) return;
    stopped_ = true;
    for (auto& unsubscribe : socketSubscriptions_) unsubscribe();
    socketSubscriptions_.clear();
    for (auto* q : {&sessionsSync_, &machinesSync_, &settingsSync_, &profileSync_, &artifactsSync_, &friendsSync_,
                    &feedSync_})
        if (*q) (*q)->stop();
    for (auto& [id, s] : sessions_) s->stop();
    activity_->cancel();
    if (started_) logLine("stopped");
}

void SyncEngine::alive() const {
    if (stopped_) throw SyncStopped();
}

double SyncEngine::now() const {
    if (options_.now) return options_.now();
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

namespace {

// Queue commands hold the engine only while they run, and do nothing once it stopped.
template <class Fn>
asio::awaitable<void> runWith(std::weak_ptr<SyncEngine> weak, Fn fn) {
    auto self = weak.lock();
    if (!self || self->stopped()) co_return;
    co_await fn(*self);
}

// Detached work: failures are the queues' business or ignorable; a stop ends it quietly.
void spawnDetached(const asio::any_io_executor& executor, asio::awaitable<void> op) {
    asio::co_spawn(executor, std::move(op), [](std::exception_ptr) {});
}

}  // namespace

namespace {

std::string failureText(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown failure";
}

bool isStop(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const SyncStopped&) {
        return true;
    } catch (...) {
    }
    return false;
}

// Counts a queue's failures since its last success.
struct FailureCount {
    std::int64_t count = 0;
};

// A queue command that resets its failure count when it succeeds.
template <class Fn>
asio::awaitable<void> counted(std::shared_ptr<FailureCount> failures, Fn fn) {
    co_await fn();
    failures->count = 0;
}

}  // namespace

// Every failure is counted; the 1st, 2nd, 4th, 8th ... reach the developer
// log, so a queue that retries forever leaves a trace without flooding it.
async::BackoffOptions SyncEngine::queueBackoff(std::string name, const std::shared_ptr<void>& counter) const {
    auto options = options_.backoff;
    auto failures = std::static_pointer_cast<FailureCount>(counter);
    options.onError = [name = std::move(name), failures, previous = options.onError](std::exception_ptr error, int n) {
        if (previous) previous(error, n);
        if (isStop(error)) return;
        const auto count = ++failures->count;
        if ((count & (count - 1)) == 0)
            logLine(name + " failed (" + std::to_string(count) + (count == 1 ? " failure" : " failures") +
                    " in a row): " + failureText(error));
    };
    return options;
}

std::unique_ptr<async::InvalidateSync> SyncEngine::makeQueue(std::string name, asio::awaitable<void> (SyncEngine::*command)()) {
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
    auto backoff = queueBackoff(std::move(name) + " " + session->id, failures);
    return std::make_unique<async::InvalidateSync>(
        executor_,
        [weak = weak_from_this(), weakSession, command, failures] {
            return counted(failures, [weak, weakSession, command] {
                return runWith(weak, [weakSession, command](SyncEngine& e) -> asio::awaitable<void> {
                    auto s = weakSession.lock();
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
    auto s = std::make_shared<SessionSync>(sessionId, executor_);
    s->messages = makeSessionQueue(s, "messages of", &SyncEngine::fetchMessages);
    s->send = makeSessionQueue(s, "sending to", &SyncEngine::flushOutbox);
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

        socket_.setCredentialsSource([weak = weak_from_this()]() -> std::optional<std::string> {
            auto self = weak.lock();
            if (!self || self->stopped_) return std::nullopt;
            return self->credentials_.token;
        });
        socketConfigured = true;
        socket_.initialize(net::ApiSocketConfig{options_.endpoint, credentials_.token}, std::make_shared<AccountRpcEncryption>(encryption_));
        if (options_.copySocketStatus)
            socketSubscriptions_.push_back(socket_.onStatusChange([this](net::SocketStatus status) {
                if (!stopped_) store_.setSocketStatus(status);
            }));
        logLine(create ? "started for a new sign-in" : "started with stored credentials");
        initialize();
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
    socketSubscriptions_.push_back(socket_.onMessage("update", [this](const json::value& data) { handleUpdate(data); }));
    socketSubscriptions_.push_back(
        socket_.onMessage("ephemeral", [this](const json::value& data) { handleEphemeralUpdate(data); }));
    socketSubscriptions_.push_back(socket_.onReconnected([this] { onReconnected(); }));

    if (hooks_.setAnalyticsOptOut) hooks_.setAnalyticsOptOut(truthy(state_.settings().if_contains("analyticsOptOut")));

    sessionsSync_ = makeQueue("sessions", &SyncEngine::fetchSessions);
    settingsSync_ = makeQueue("settings", &SyncEngine::syncSettings);
    profileSync_ = makeQueue("profile", &SyncEngine::fetchProfile);
    machinesSync_ = makeQueue("machines", &SyncEngine::fetchMachines);
    friendsSync_ = makeQueue("friends", &SyncEngine::fetchFriends);
    artifactsSync_ = makeQueue("artifacts", &SyncEngine::fetchArtifacts);
    feedSync_ = makeQueue("feed", &SyncEngine::fetchFeed);
    for (auto* q : {&sessionsSync_, &settingsSync_, &profileSync_, &machinesSync_, &friendsSync_, &artifactsSync_,
                    &feedSync_})
        (*q)->invalidate();
    spawnDetached(executor_, [](std::shared_ptr<SyncEngine> self) -> asio::awaitable<void> {
        co_await self->awaitReady();
    }(shared_from_this()));
}

asio::awaitable<void> SyncEngine::awaitReady() {
    co_await sessionsSync_->awaitQueue();
    co_await machinesSync_->awaitQueue();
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
    alive();
    co_return response;
}

// ---- sessions

asio::awaitable<void> SyncEngine::fetchSessions() {
    // The answer is the whole set as of now; updates applied while it travels win.
    const auto askedAt = store_.sessionsVersion();
    auto response = co_await request("/v1/sessions");
    if (!response.ok()) throw std::runtime_error("Failed to fetch sessions: " + std::to_string(response.status));
    auto list = decodeSessionList(parseBody(response), *encryption_);
    if (!list) throw std::runtime_error("Failed to fetch sessions: malformed answer");
    for (const auto& id : list->unreadable) reportUnreadable(id, "its key does not open");
    for (const auto& [id, key] : list->dataKeys) sessionSync(id)->dataKey = key;
    applySessions(std::move(list->sessions), askedAt);
}

void SyncEngine::applySessions(std::vector<store::Session> list, std::optional<std::uint64_t> fullListAsOf) {
    if (stopped_) return;
    std::set<std::string> before;
    for (const auto* s : store_.getActiveSessions()) before.insert(s->id);
    store_.applySessions(std::move(list), fullListAsOf);
    std::set<std::string> after;
    for (const auto* s : store_.getActiveSessions()) after.insert(s->id);
    auto metadataOf = [this](const std::string& id) {
        const auto* s = store_.session(id);
        return s && s->metadata ? *s->metadata : json::value(nullptr);
    };
    for (const auto& id : before)
        if (!after.count(id) && hooks_.onSessionOffline) hooks_.onSessionOffline(id, metadataOf(id));
    for (const auto& id : after)
        if (!before.count(id) && hooks_.onSessionOnline) hooks_.onSessionOnline(id, metadataOf(id));
    for (auto it = wanted_.begin(); it != wanted_.end();) {
        if (!store_.session(*it)) {
            ++it;
            continue;
        }
        const std::string id = *it;
        it = wanted_.erase(it);
        onSessionVisible(id);
    }
}

void SyncEngine::reportUnreadable(const std::string& sessionId, std::string_view why) {
    if (unreadable_.insert(sessionId).second) logLine("session " + sessionId + " cannot be read: " + std::string(why));
}

asio::awaitable<void> SyncEngine::refreshSessions() {
    if (sessionsSync_) co_await sessionsSync_->invalidateAndAwait();
}

// ---- machines

asio::awaitable<void> SyncEngine::fetchMachines() {
    auto response = co_await request("/v1/machines");
    if (!response.ok()) co_return;  // quietly: the next invalidation tries again
    auto list = decodeMachineList(parseBody(response), *encryption_);
    if (!list) co_return;
    store_.applyMachines(std::move(*list), true);
}

asio::awaitable<void> SyncEngine::refreshMachines() {
    if (machinesSync_) co_await machinesSync_->invalidateAndAwait();
}

// ---- settings and profile

const settings::Settings& SyncEngine::applySettings(const json::value& delta) {
    const auto& result = state_.applySettings(delta);  // applies, persists and records the pending change
    if (hooks_.setAnalyticsOptOut && delta.as_object().contains("analyticsOptOut"))
        hooks_.setAnalyticsOptOut(truthy(result.if_contains("analyticsOptOut")));
    if (settingsSync_) settingsSync_->invalidate();
    return result;
}

void SyncEngine::acceptServerSettings(const json::value& value, std::int64_t version) {
    if (stopped_) return;
    // Local changes the server has not taken yet stay on top.
    auto merged = settings::applySettings(settings::settingsParse(value), state_.persistence().loadPendingSettings());
    const auto current = state_.settingsVersion();
    if (!current || *current < version) state_.replaceSettings(merged, version);
    if (hooks_.setAnalyticsOptOut) hooks_.setAnalyticsOptOut(truthy(state_.settings().if_contains("analyticsOptOut")));
}

asio::awaitable<void> SyncEngine::syncSettings() {
    auto pending = state_.persistence().loadPendingSettings();
    if (!pending.empty()) {
        for (int conflicts = 0;;) {
            if (conflicts >= 3) throw std::runtime_error("Settings sync failed after 3 retries due to version conflicts");
            const auto version = state_.settingsVersion();
            const auto merged = settings::applySettings(state_.settings(), pending);
            json::object body{{"settings", encryption_->encryptRaw(merged)}, {"expectedVersion", version.value_or(0)}};
            auto response = co_await request("/v1/account/settings", "POST", json::serialize(body));
            const auto answer = formats::parseSettingsUploadAnswer(parseBody(response));
            if (answer && answer->success) {
                // Only what was uploaded is settled; a change made meanwhile stays pending.
                auto now = state_.persistence().loadPendingSettings();
                for (const auto& [key, value] : pending)
                    if (auto it = now.find(key); it != now.end() && it->value() == value) now.erase(it);
                state_.persistence().savePendingSettings(now);
                break;
            }
            if (answer && answer->error == "version-mismatch") {
                json::value server = settings::settingsDefaults();
                if (answer->currentSettings)
                    if (auto decrypted = encryption_->decryptRaw(*answer->currentSettings)) server = std::move(*decrypted);
                acceptServerSettings(server, answer->currentVersion);
                pending = state_.persistence().loadPendingSettings();
                ++conflicts;
                continue;
            }
            throw std::runtime_error("Failed to sync settings: " + (answer && answer->error
                                                                        ? *answer->error
                                                                        : "status " + std::to_string(response.status)));
        }
    }
    auto response = co_await request("/v1/account/settings");
    if (!response.ok()) throw std::runtime_error("Failed to fetch settings: " + std::to_string(response.status));
    const auto answer = formats::parseSettingsAnswer(parseBody(response));
    if (!answer) throw std::runtime_error("Failed to fetch settings: malformed answer");
    json::value server = settings::settingsDefaults();
    if (answer->settings)
        if (auto decrypted = encryption_->decryptRaw(*answer->settings)) server = std::move(*decrypted);
    acceptServerSettings(server, answer->version);
}

asio::awaitable<void> SyncEngine::fetchProfile() {
    auto response = co_await request("/v1/account/profile");
    if (!response.ok()) throw std::runtime_error("Failed to fetch profile: " + std::to_string(response.status));
    const auto profile = formats::parseProfileAnswer(parseBody(response));
    if (!profile) throw std::runtime_error("Failed to fetch profile: malformed answer");
    state_.replaceProfile(*profile);
}

asio::awaitable<void> SyncEngine::refreshProfile() {
    if (profileSync_) co_await profileSync_->invalidateAndAwait();
}

asio::awaitable<void> SyncEngine::fetchArtifacts() {
    if (hooks_.fetchArtifacts) co_await hooks_.fetchArtifacts();
}

namespace {

// Friends and feed swallow their failures: the next invalidation tries again.
asio::awaitable<void> runSwallowing(const std::function<asio::awaitable<void>()>& hook) {
    if (!hook) co_return;
    try {
        co_await hook();
    } catch (const SyncStopped&) {
        throw;
    } catch (...) {
    }
}

}  // namespace

asio::awaitable<void> SyncEngine::fetchFriends() { return runSwallowing(hooks_.fetchFriends); }

asio::awaitable<void> SyncEngine::fetchFeed() { return runSwallowing(hooks_.fetchFeed); }

// ---- messages

void SyncEngine::invalidateMessages(const std::string& sessionId) {
    if (stopped_) return;
    sessionSync(sessionId)->messages->invalidate();
}

void SyncEngine::invalidateGitStatus(const std::string& sessionId) {
    if (!stopped_ && hooks_.invalidateGitStatus) hooks_.invalidateGitStatus(sessionId);
}

asio::awaitable<void> SyncEngine::fetchMessages(std::shared_ptr<SessionSync> s) {
    auto enc = encryption_->getSessionEncryption(s->id);
    if (!enc) {
        // Retrying cannot help: only a new session list can bring its key, and that invalidates again.
        reportUnreadable(s->id, "no key for its messages");
        co_return;
    }
    auto lock = s->lock;
    auto guard = co_await lock->lock();
    auto check = [&] {
        alive();
        if (s->deleted) throw SyncStopped();
    };
    check();
    std::int64_t after = s->lastSeq.value_or(0);
    for (;;) {
        auto response = co_await request("/v3/sessions/" + s->id + "/messages?after_seq=" + std::to_string(after) +
                                         "&limit=" + std::to_string(options_.messagePageSize));
        check();
        if (!response.ok())
            throw std::runtime_error("Failed to fetch messages for " + s->id + ": " + std::to_string(response.status));
        const auto body = parseBody(response);
        const auto* page = body.if_object();
        const auto* list = page ? page->if_contains("messages") : nullptr;
        if (!list || !list->is_array()) throw std::runtime_error("Failed to fetch messages for " + s->id + ": malformed answer");
        const bool hasMore = truthy(page->if_contains("hasMore"));

        std::vector<crypto::ServerMessage> server;
        for (const auto& v : list->as_array())
            if (auto m = formats::parseApiMessage(v)) server.push_back(std::move(m->message));
        std::int64_t top = after;
        for (const auto& m : server) top = std::max(top, m.seq);

        const auto decrypted = enc->decryptMessages(std::span<const crypto::ServerMessage>(server));
        std::vector<messages::NormalizedMessage> batch;
        for (const auto& d : decrypted) {
            if (!d.content) continue;
            if (auto n = messages::normalizeRawMessage(d.id, d.localId, static_cast<double>(d.createdAt), *d.content))
                batch.push_back(std::move(*n));
        }
        if (!batch.empty()) enqueueMessages(s, std::move(batch));
        s->lastSeq = std::max(s->lastSeq.value_or(0), top);
        if (hasMore && top == after) {
            logLine("message pagination stalled for " + s->id);
            break;
        }
        if (!hasMore) break;
        after = top;
    }
    store_.applyMessagesLoaded(s->id);
}

void SyncEngine::enqueueMessages(const std::shared_ptr<SessionSync>& s, std::vector<messages::NormalizedMessage> batch) {
    if (stopped_ || s->deleted) return;
    for (auto& m : batch) s->queue.push_back(std::move(m));
    if (s->draining) return;
    s->draining = true;
    spawnDetached(executor_, [](std::shared_ptr<SyncEngine> self, std::shared_ptr<SessionSync> s) -> asio::awaitable<void> {
        co_await self->drain(std::move(s));
    }(shared_from_this(), s));
}

asio::awaitable<void> SyncEngine::drain(std::shared_ptr<SessionSync> s) {
    struct Done {
        SessionSync& s;
        ~Done() { s.draining = false; }
    } done{*s};
    auto lock = s->lock;
    auto guard = co_await lock->lock();
    // Everything queued while waiting, and while applying, goes in batches under the lock.
    while (!s->queue.empty() && !stopped_ && !s->deleted) {
        auto batch = std::move(s->queue);
        s->queue.clear();
        applyMessages(s->id, std::move(batch));
    }
}

void SyncEngine::applyMessages(const std::string& sessionId, std::vector<messages::NormalizedMessage> batch) {
    auto applied = store_.applyMessages(sessionId, std::move(batch));
    if (hooks_.onMessages && !applied.changed.empty()) {
        std::vector<store::MessagePtr> changed;
        for (const auto& id : applied.changed)
            if (const auto* m = store_.message(sessionId, id)) changed.push_back(*m);
        hooks_.onMessages(sessionId, changed);
    }
    if (applied.hasReadyEvent && hooks_.onReady) hooks_.onReady(sessionId);
}

asio::awaitable<void> SyncEngine::awaitSessionIdle(const std::string& sessionId) {
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) co_return;
    auto s = it->second;
    co_await s->messages->awaitQueue();
    co_await s->send->awaitQueue();
    auto guard = co_await s->lock->lock();  // whatever was queued has been applied
}

std::optional<std::int64_t> SyncEngine::sessionLastSeq(const std::string& sessionId) const {
    auto it = sessions_.find(sessionId);
    return it == sessions_.end() ? std::nullopt : it->second->lastSeq;
}

std::size_t SyncEngine::outboxSize(const std::string& sessionId) const {
    auto it = sessions_.find(sessionId);
    return it == sessions_.end() ? 0 : it->second->outbox.size();
}

// Advances only over numbers that follow on without a hole. A send answered
// with a higher number than the next expected one means another sender's
// message sits in between whose update has not arrived: the gap is fetched
// instead of stepped over (our own copies come back too; the reducer knows
// them by their localId).
void SyncEngine::advanceLastSeq(SessionSync& s, std::vector<std::int64_t> seqs) {
    if (seqs.empty()) return;
    if (!s.lastSeq) {
        // Never fetched: the first fetch starts from the beginning and brings these along.
        invalidateMessages(s.id);
        return;
    }
    std::sort(seqs.begin(), seqs.end());
    std::int64_t last = *s.lastSeq;
    bool gap = false;
    for (auto seq : seqs) {
        if (seq <= last) continue;
        if (seq != last + 1) {
            gap = true;
            break;
        }
        last = seq;
    }
    s.lastSeq = last;
    if (gap) invalidateMessages(s.id);
}

// ---- sending

SyncEngine::ModeMeta SyncEngine::resolveMessageModeMeta(const store::Session& session) {
    ModeMeta meta;
    if (session.permissionMode && *session.permissionMode != "default") {
        meta.permissionMode = *session.permissionMode;
    } else {
        meta.permissionMode = session.hasSandbox() ? "bypassPermissions" : "default";
    }
    if (session.modelMode && *session.modelMode != "default") meta.model = *session.modelMode;
    return meta;
}

void SyncEngine::sendMessage(const std::string& sessionId, const std::string& text,
                             const std::optional<std::string>& displayText) {
    if (stopped_ || !encryption_) return;
    auto enc = encryption_->getSessionEncryption(sessionId);
    const auto* session = store_.session(sessionId);
    if (!enc || !session) return;
    const auto mode = resolveMessageModeMeta(*session);
    const std::string localId = options_.newLocalId ? options_.newLocalId() : randomUuid();
    const json::value record = messages::userTextRecord(text, displayText, mode.permissionMode, mode.model);
    auto content = enc->encryptRawRecord(record);

    auto s = sessionSync(sessionId);
    if (auto echo = messages::normalizeRawMessage(localId, localId, now(), record)) {
        std::vector<messages::NormalizedMessage> batch;
        batch.push_back(std::move(*echo));
        enqueueMessages(s, std::move(batch));
    }
    s->outbox.push_back({localId, std::move(content)});
    s->send->invalidate();
}

asio::awaitable<void> SyncEngine::flushOutbox(std::shared_ptr<SessionSync> s) {
    if (s->outbox.empty()) co_return;
    // The relay takes at most 100 messages per post; the rest go in the next run.
    const std::size_t count = std::min<std::size_t>(s->outbox.size(), 100);
    json::array list;
    for (std::size_t i = 0; i < count; ++i)
        list.push_back(json::object{{"localId", s->outbox[i].localId}, {"content", s->outbox[i].content}});
    json::object body;  // (no braced list inside the co_await: GCC 12 mishandles it)
    body["messages"] = std::move(list);
    auto response = co_await request("/v3/sessions/" + s->id + "/messages", "POST", json::serialize(body));
    if (s->deleted) co_return;
    if (!response.ok())
        throw std::runtime_error("Failed to send messages for " + s->id + ": " + std::to_string(response.status));
    s->outbox.erase(s->outbox.begin(), s->outbox.begin() + static_cast<std::ptrdiff_t>(count));
    const auto answer = parseBody(response);
    std::vector<std::int64_t> seqs;
    if (const auto* a = answer.if_object())
        if (const auto* ms = a->if_contains("messages"); ms && ms->is_array())
            for (const auto& m : ms->as_array())
                if (const auto seq = m.is_object() ? wholeField(m.as_object(), "seq") : std::nullopt) seqs.push_back(*seq);
    advanceLastSeq(*s, std::move(seqs));
    if (!s->outbox.empty()) s->send->invalidate();
}

// ---- visibility and reconnection

void SyncEngine::onSessionVisible(const std::string& sessionId) {
    if (stopped_ || !started_) return;
    // An id the store does not know (a stale route, a list not yet fetched) has
    // nothing to fetch yet: its messages are fetched when the session appears.
    if (!store_.session(sessionId)) {
        if (wanted_.size() < kMaxWanted) wanted_.insert(sessionId);
        return;
    }
    invalidateMessages(sessionId);
    invalidateGitStatus(sessionId);
    if (const auto* s = store_.session(sessionId); s && hooks_.onSessionFocus)
        hooks_.onSessionFocus(sessionId, s->metadata ? *s->metadata : json::value(nullptr));
}

void SyncEngine::onReconnected() {
    if (stopped_) return;
    logLine("channel connected; refetching");
    for (auto* q : {&sessionsSync_, &machinesSync_, &artifactsSync_, &friendsSync_, &feedSync_}) (*q)->invalidate();
    if (const auto& data = store_.sessionsData()) {
        for (const auto& entry : *data) {
            if (entry.separator) continue;
            invalidateMessages(entry.value);
            invalidateGitStatus(entry.value);
        }
    }
    for (auto& [id, s] : sessions_) s->send->invalidate();
}

void SyncEngine::setAppState(AppState state) {
    const bool becameActive = state == AppState::active && appState_ != AppState::active;
    appState_ = state;
    if (!becameActive || stopped_ || !sessionsSync_) return;
    for (auto* q : {&profileSync_, &machinesSync_, &sessionsSync_, &artifactsSync_, &friendsSync_, &feedSync_})
        (*q)->invalidate();
}

// ---- updates

void SyncEngine::handleUpdate(const json::value& data) {
    if (stopped_ || !encryption_) return;
    const auto update = formats::parseUpdateContainer(data);
    if (!update) return;
    using K = formats::UpdateKind;
    const auto& body = update->body;
    switch (update->kind) {
        case K::NewMessage: handleNewMessage(*update); break;
        case K::NewSession: sessionsSync_->invalidate(); break;
        case K::DeleteSession:
            if (const auto sid = stringField(body, "sid")) handleDeleteSession(*sid);
            break;
        case K::UpdateSession: handleUpdateSession(*update); break;
        case K::UpdateAccount: handleUpdateAccount(*update); break;
        case K::UpdateMachine: handleUpdateMachine(*update); break;
        case K::NewArtifact:
        case K::UpdateArtifact: artifactsSync_->invalidate(); break;
        case K::DeleteArtifact:
            if (const auto id = stringField(body, "artifactId")) store_.deleteArtifact(*id);
            break;
        case K::RelationshipUpdated:
            store_.applyRelationshipUpdate(body);
            friendsSync_->invalidate();
            feedSync_->invalidate();
            break;
        case K::NewFeedPost: {
            auto item = store::FeedItem::fromJson(body);
            if (!item) break;
            const auto* b = item->body.if_object();
            const auto kind = b ? stringField(*b, "kind") : std::nullopt;
            if (kind == "friend_request" || kind == "friend_accepted") {
                const auto uid = stringField(*b, "uid");
                const auto& users = store_.users();
                auto it = uid ? users.find(*uid) : users.end();
                if (it == users.end() || it->second.is_null()) {
                    feedSync_->invalidate();  // the feed fetch looks the user up
                    break;
                }
            }
            store_.applyFeedItems({std::move(*item)});
            break;
        }
        case K::KvBatchUpdate: break;
    }
}

void SyncEngine::handleNewMessage(const formats::UpdateContainer& c) {
    const auto update = formats::newMessageOf(c);
    if (!update) return;
    const auto& sid = update->sid;
    auto enc = encryption_->getSessionEncryption(sid);
    if (!enc) {
        // A session this client has not fetched yet: the list brings its key.
        sessionsSync_->invalidate();
        return;
    }
    const auto& message = update->message.message;
    const auto decrypted = enc->decryptMessage(message);
    std::optional<messages::NormalizedMessage> normalized;
    int boundary = 0;
    if (decrypted && decrypted->content) {
        normalized = messages::normalizeRawMessage(decrypted->id, decrypted->localId,
                                                   static_cast<double>(decrypted->createdAt), *decrypted->content);
        boundary = turnBoundary(*decrypted->content);
    }
    if (const auto* stored = store_.session(sid)) {
        store::Session s = *stored;
        s.updatedAt = static_cast<double>(c.createdAt);
        s.seq = c.seq;
        if (boundary < 0) s.thinking = false;
        if (boundary > 0) s.thinking = true;
        applySessions({std::move(s)});
    } else {
        sessionsSync_->invalidate();
    }

    auto s = sessionSync(sid);
    if (normalized && s->lastSeq && message.seq == *s->lastSeq + 1) {
        const bool toolResult = normalized->role == messages::Role::Agent && !normalized->items.empty() &&
                                normalized->items.front().type == messages::ItemType::ToolResult;
        const std::string toolUseId = toolResult ? normalized->items.front().toolUseId : std::string();
        std::vector<messages::NormalizedMessage> batch;
        batch.push_back(std::move(*normalized));
        enqueueMessages(s, std::move(batch));
        s->lastSeq = message.seq;
        if (toolResult && store_.isMutableToolCall(sid, toolUseId)) invalidateGitStatus(sid);
    } else {
        s->messages->invalidate();
    }
    onSessionVisible(sid);
}

void SyncEngine::handleDeleteSession(const std::string& sid) {
    store_.deleteSession(sid);
    encryption_->removeSessionEncryption(sid);
    if (hooks_.sessionDeleted) hooks_.sessionDeleted(sid);
    if (auto it = sessions_.find(sid); it != sessions_.end()) {
        it->second->stop();
        sessions_.erase(it);
    }
}

void SyncEngine::handleUpdateSession(const formats::UpdateContainer& c) {
    const auto update = formats::sessionUpdateOf(c);
    if (!update) return;
    const auto* stored = store_.session(update->id);
    auto enc = encryption_->getSessionEncryption(update->id);
    if (!stored || !enc) return;
    store::Session s = *stored;
    const bool previousControlled = controlledByUser(s.agentState);
    if (update->agentState) {
        const auto& v = update->agentState->value;
        s.agentState = enc->decryptAgentState(update->agentState->version,
                                              v ? std::optional<std::string_view>(*v) : std::nullopt);
        s.agentStateVersion = update->agentState->version;
    }
    if (update->metadata && update->metadata->value) {
        s.metadata = enc->decryptMetadata(update->metadata->version, *update->metadata->value);
        s.metadataVersion = update->metadata->version;
    }
    s.updatedAt = static_cast<double>(c.createdAt);
    s.seq = c.seq;
    const auto agentState = s.agentState;
    applySessions({std::move(s)});
    if (!update->agentState) return;
    invalidateGitStatus(update->id);
    if (const auto* requests = pendingRequests(agentState); requests && !requests->empty() && hooks_.onPermissionRequested) {
        const auto& [requestId, request] = *requests->begin();
        const auto* r = request.if_object();
        const auto tool = r ? stringField(*r, "tool") : std::nullopt;
        const auto* args = r ? r->if_contains("arguments") : nullptr;
        hooks_.onPermissionRequested(update->id, std::string(requestId), tool.value_or(""),
                                     args ? *args : json::value(nullptr));
    }
    if (!previousControlled && controlledByUser(agentState)) onSessionVisible(update->id);
}

void SyncEngine::handleUpdateAccount(const formats::UpdateContainer& c) {
    const auto& b = c.body;
    settings::Profile profile = state_.profile();
    bool profileChanged = false;
    for (const char* key : {"firstName", "lastName", "avatar", "github"}) {
        if (const auto* v = b.if_contains(key)) {
            profile[key] = *v;
            profileChanged = true;
        }
    }
    if (profileChanged) {
        profile["timestamp"] = c.createdAt;
        state_.replaceProfile(profile);
    }
    const auto* settingsValue = b.if_contains("settings");
    const auto* so = settingsValue ? settingsValue->if_object() : nullptr;
    if (!so) return;
    const auto value = stringField(*so, "value");
    if (!value) return;
    if (auto decrypted = encryption_->decryptRaw(*value)) acceptServerSettings(*decrypted, wholeField(*so, "version").value_or(0));
}

void SyncEngine::handleUpdateMachine(const formats::UpdateContainer& c) {
    const auto update = formats::machineUpdateOf(c);
    if (!update) return;
    auto enc = encryption_->getMachineEncryption(update->machineId);
    if (!enc) {
        // A machine this client has not listed yet: the list brings its key.
        machinesSync_->invalidate();
        return;
    }
    const auto* stored = store_.machine(update->machineId);
    store::Machine m;
    if (stored) m = *stored;
    m.id = update->machineId;
    m.seq = c.seq;
    m.createdAt = stored ? stored->createdAt : static_cast<double>(c.createdAt);
    m.updatedAt = static_cast<double>(c.createdAt);
    m.active = update->active.value_or(true);
    m.activeAt = static_cast<double>(update->activeAt.value_or(c.createdAt));
    if (update->metadata && update->metadata->value) {
        m.metadata = enc->decryptMetadata(update->metadata->version, *update->metadata->value);
        m.metadataVersion = update->metadata->version;
    }
    if (update->daemonState && update->daemonState->value) {
        m.daemonState = enc->decryptDaemonState(update->daemonState->version, *update->daemonState->value);
        m.daemonStateVersion = update->daemonState->version;
    }
    store_.applyMachines({std::move(m)}, false);
}

void SyncEngine::handleEphemeralUpdate(const json::value& data) {
    if (stopped_) return;
    const auto event = formats::parseEphemeralUpdate(data);
    if (!event) return;
    if (const auto* activity = std::get_if<formats::ActivityEvent>(&*event)) {
        activity_->addUpdate(*activity);
    } else if (const auto* machine = std::get_if<formats::MachineActivityEvent>(&*event)) {
        if (const auto* stored = store_.machine(machine->id)) {
            store::Machine m = *stored;
            m.active = machine->active;
            m.activeAt = static_cast<double>(machine->activeAt);
            store_.applyMachines({std::move(m)}, false);
        }
    }
}

void SyncEngine::flushActivityUpdates(const ActivityUpdateAccumulator::Pending& updates) {
    if (stopped_) return;
    std::vector<store::Session> list;
    for (const auto& [id, e] : updates) {
        const auto* stored = store_.session(id);
        if (!stored) continue;
        store::Session s = *stored;
        s.active = e.active;
        s.activeAt = static_cast<double>(e.activeAt);
        s.thinking = e.thinking;
        s.thinkingAt = static_cast<double>(e.activeAt);
        list.push_back(std::move(s));
    }
    if (!list.empty()) applySessions(std::move(list));
}

// ---- resume

std::optional<ResumeSessionPayload> SyncEngine::getSessionResumePayload(const std::string& sessionId) const {
    const auto* s = store_.session(sessionId);
    if (!s || !s->metadata || !s->metadata->is_object() || !encryption_) return std::nullopt;
    const auto& md = s->metadata->as_object();
    if (!stringField(md, "machineId")) return std::nullopt;
    if (stringField(md, "lifecycleState") == "archived") return std::nullopt;
    const auto flavor = stringField(md, "flavor");
    if (flavor != "claude" && flavor != "codex") return std::nullopt;
    const auto providerId = stringField(md, *flavor == "claude" ? "claudeSessionId" : "codexSessionId");
    if (!providerId) return std::nullopt;
    ResumeSessionPayload p;
    p.flavor = *flavor;
    p.providerSessionId = *providerId;
    if (*flavor == "codex") p.providerConversationId = stringField(md, "codexConversationId");
    std::optional<crypto::Key> dataKey;
    if (auto it = sessions_.find(sessionId); it != sessions_.end()) dataKey = it->second->dataKey;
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
