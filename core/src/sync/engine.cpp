#include "sync/engine.hpp"

#include "app/rpc_encryption.hpp"
#include "encoding/base64.hpp"
#include "encoding/bytes.hpp"
#include "formats/records.hpp"
#include "log/dev_log.hpp"
#include "messages/normalize.hpp"
#include "settings/profile.hpp"
#include "settings/settings.hpp"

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

std::optional<std::string> stringField(const json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    if (v && v->is_string()) return std::string(v->as_string());
    return std::nullopt;
}

std::int64_t intField(const json::object& o, std::string_view key, std::int64_t fallback = 0) {
    const auto* v = o.if_contains(key);
    if (!v) return fallback;
    if (v->is_int64()) return v->as_int64();
    if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
    if (v->is_double()) return static_cast<std::int64_t>(v->as_double());
    return fallback;
}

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

// A data key that does not unwrap (or is not even base64) skips its record.
std::optional<crypto::Key> unwrapKey(const crypto::Encryption& encryption, const std::string& wrapped) {
    try {
        return encryption.decryptEncryptionKey(wrapped);
    } catch (const encoding::EncodingError&) {
        return std::nullopt;
    }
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

const std::string& systemPrompt() {
    static const std::string text = R"(# Options

When you ask the user a question and you know the possible answers, end your final response with an options block in this exact form:

<options>
    <option>Option 1</option>
    <option>Option 2</option>
    <option>Option N</option>
</options>

- The block goes at the very end, after all other text, never inside other text or a code block.
- Never offer an option such as "custom" or "other": the user can always type their own message.
- Do not also list the options in your text.
- Prefer options over plain questions, and keep them few.

# Plan mode with options

In plan mode, whenever you know possible answers to a question, you must use the options block above. Do not assume what is needed: ask.)";
    return text;
}

json::object ResumeSessionPayload::toJson() const {
    json::object o{{"flavor", flavor}, {"providerSessionId", providerSessionId}, {"session", session}};
    if (providerConversationId) o["providerConversationId"] = *providerConversationId;
    return o;
}

struct SyncEngine::SessionSync {
    explicit SessionSync(std::string sessionId, const asio::any_io_executor& executor)
        : id(std::move(sessionId)), lock(std::make_shared<AsyncLock>(executor)) {}
    std::string id;
    std::unique_ptr<InvalidateSync> messages;
    std::unique_ptr<InvalidateSync> send;
    std::optional<std::int64_t> lastSeq;
    struct Outgoing {
        std::string localId;
        std::string content;
    };
    std::vector<Outgoing> outbox;
    std::vector<messages::NormalizedMessage> queue;
    bool draining = false;
    std::shared_ptr<AsyncLock> lock;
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
    auto timer = options_.makeTimer ? options_.makeTimer() : std::make_unique<AsioTimer>(executor_);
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

std::unique_ptr<InvalidateSync> SyncEngine::makeQueue(asio::awaitable<void> (SyncEngine::*command)()) {
    return std::make_unique<InvalidateSync>(
        executor_,
        [weak = weak_from_this(), command] {
            return runWith(weak, [command](SyncEngine& e) { return (e.*command)(); });
        },
        options_.backoff);
}

std::unique_ptr<InvalidateSync> SyncEngine::makeSessionQueue(
    const std::shared_ptr<SessionSync>& session, asio::awaitable<void> (SyncEngine::*command)(std::shared_ptr<SessionSync>)) {
    // The queue lives in the session's record, so it holds the record weakly.
    std::weak_ptr<SessionSync> weakSession = session;
    return std::make_unique<InvalidateSync>(
        executor_,
        [weak = weak_from_this(), weakSession, command] {
            return runWith(weak, [weakSession, command](SyncEngine& e) -> asio::awaitable<void> {
                auto s = weakSession.lock();
                if (!s || s->deleted) co_return;
                co_await (e.*command)(std::move(s));
            });
        },
        options_.backoff);
}

std::shared_ptr<SyncEngine::SessionSync> SyncEngine::sessionSync(const std::string& sessionId) {
    auto it = sessions_.find(sessionId);
    if (it != sessions_.end()) return it->second;
    auto s = std::make_shared<SessionSync>(sessionId, executor_);
    s->messages = makeSessionQueue(s, &SyncEngine::fetchMessages);
    s->send = makeSessionQueue(s, &SyncEngine::flushOutbox);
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
    const crypto::Key secret = crypto::decodeAccountSecret(credentials.secret);
    encryption_ = std::make_shared<crypto::Encryption>(crypto::Encryption::create(secret, formats::recordPayloadValidator()));
    anonID_ = encryption_->anonID();

    socket_.setCredentialsSource([weak = weak_from_this()]() -> std::optional<std::string> {
        auto self = weak.lock();
        if (!self || self->stopped_) return std::nullopt;
        return self->credentials_.token;
    });
    credentials_.token = credentials.token;
    socket_.initialize(net::ApiSocketConfig{options_.endpoint, credentials.token},
                       std::make_shared<app::AccountRpcEncryption>(encryption_));
    if (options_.copySocketStatus)
        socketSubscriptions_.push_back(socket_.onStatusChange([this](net::SocketStatus status) {
            if (!stopped_) store_.setSocketStatus(status);
        }));

    serverID_ = tokenSubject(credentials.token);
    credentials_ = std::move(credentials);
    logLine(create ? "started for a new sign-in" : "started with stored credentials");
    initialize();
    if (create) {
        co_await settingsSync_->awaitQueue();
        alive();
        co_await profileSync_->awaitQueue();
        alive();
    }
}

void SyncEngine::initialize() {
    socketSubscriptions_.push_back(socket_.onMessage("update", [this](const json::value& data) { handleUpdate(data); }));
    socketSubscriptions_.push_back(
        socket_.onMessage("ephemeral", [this](const json::value& data) { handleEphemeralUpdate(data); }));
    socketSubscriptions_.push_back(socket_.onReconnected([this] { onReconnected(); }));

    if (hooks_.setAnalyticsOptOut) hooks_.setAnalyticsOptOut(truthy(state_.settings().if_contains("analyticsOptOut")));

    sessionsSync_ = makeQueue(&SyncEngine::fetchSessions);
    settingsSync_ = makeQueue(&SyncEngine::syncSettings);
    profileSync_ = makeQueue(&SyncEngine::fetchProfile);
    machinesSync_ = makeQueue(&SyncEngine::fetchMachines);
    friendsSync_ = makeQueue(&SyncEngine::fetchFriends);
    artifactsSync_ = makeQueue(&SyncEngine::fetchArtifacts);
    feedSync_ = makeQueue(&SyncEngine::fetchFeed);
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
    const auto body = parseBody(response);
    const auto* list = body.is_object() ? body.as_object().if_contains("sessions") : nullptr;
    if (!list || !list->is_array()) throw std::runtime_error("Failed to fetch sessions: malformed answer");

    std::map<std::string, std::optional<crypto::Key>> keys;
    std::vector<const json::object*> items;
    for (const auto& v : list->as_array()) {
        const auto* item = v.if_object();
        const auto id = item ? stringField(*item, "id") : std::nullopt;
        if (!id) continue;
        std::optional<crypto::Key> key;
        if (const auto wrapped = stringField(*item, "dataEncryptionKey")) {
            key = unwrapKey(*encryption_, *wrapped);
            if (!key) continue;  // a key that does not open hides the session
            sessionSync(*id)->dataKey = key;
        }
        keys.emplace(*id, key);
        items.push_back(item);
    }
    encryption_->initializeSessions(keys);

    std::vector<store::Session> records;
    for (const auto* item : items) {
        const auto id = *stringField(*item, "id");
        auto enc = encryption_->getSessionEncryption(id);
        if (!enc) continue;
        try {
            store::Session s = store::Session::fromJson(*item);
            const auto metadata = stringField(*item, "metadata");
            s.metadata = metadata ? enc->decryptMetadata(s.metadataVersion, *metadata) : std::nullopt;
            const auto agentState = stringField(*item, "agentState");
            s.agentState = enc->decryptAgentState(s.agentStateVersion,
                                                  agentState ? std::optional<std::string_view>(*agentState) : std::nullopt);
            s.thinking = false;
            s.thinkingAt = 0;
            records.push_back(std::move(s));
        } catch (const encoding::EncodingError&) {
            // Not base64: the record is unreadable, as if its key did not open.
        }
    }
    applySessions(std::move(records), askedAt);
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
}

asio::awaitable<void> SyncEngine::refreshSessions() {
    if (sessionsSync_) co_await sessionsSync_->invalidateAndAwait();
}

// ---- machines

asio::awaitable<void> SyncEngine::fetchMachines() {
    auto response = co_await request("/v1/machines");
    if (!response.ok()) co_return;  // quietly: the next invalidation tries again
    const auto body = parseBody(response);
    if (!body.is_array()) co_return;

    std::map<std::string, std::optional<crypto::Key>> keys;
    std::vector<const json::object*> items;
    for (const auto& v : body.as_array()) {
        const auto* item = v.if_object();
        const auto id = item ? stringField(*item, "id") : std::nullopt;
        if (!id) continue;
        std::optional<crypto::Key> key;
        if (const auto wrapped = stringField(*item, "dataEncryptionKey")) {
            key = unwrapKey(*encryption_, *wrapped);
            if (!key) continue;
        }
        keys.emplace(*id, key);
        items.push_back(item);
    }
    encryption_->initializeMachines(keys);

    std::vector<store::Machine> list;
    for (const auto* item : items) {
        auto enc = encryption_->getMachineEncryption(*stringField(*item, "id"));
        if (!enc) continue;
        store::Machine m = store::Machine::fromJson(*item);
        const auto metadata = stringField(*item, "metadata");
        m.metadata = metadata ? enc->decryptMetadata(m.metadataVersion, *metadata) : std::nullopt;
        m.daemonStateVersion = intField(*item, "daemonStateVersion", 0);
        const auto daemonState = stringField(*item, "daemonState");
        m.daemonState = daemonState ? enc->decryptDaemonState(m.daemonStateVersion, *daemonState) : std::nullopt;
        list.push_back(std::move(m));
    }
    store_.applyMachines(std::move(list), true);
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
            const auto answer = parseBody(response);
            const auto* a = answer.if_object();
            if (a && truthy(a->if_contains("success"))) {
                // Only what was uploaded is settled; a change made meanwhile stays pending.
                auto now = state_.persistence().loadPendingSettings();
                for (const auto& [key, value] : pending)
                    if (auto it = now.find(key); it != now.end() && it->value() == value) now.erase(it);
                state_.persistence().savePendingSettings(now);
                break;
            }
            const auto error = a ? stringField(*a, "error") : std::nullopt;
            if (error == "version-mismatch") {
                json::value server = settings::settingsDefaults();
                if (const auto current = stringField(*a, "currentSettings"))
                    if (auto decrypted = encryption_->decryptRaw(*current)) server = std::move(*decrypted);
                acceptServerSettings(server, intField(*a, "currentVersion"));
                pending = state_.persistence().loadPendingSettings();
                ++conflicts;
                continue;
            }
            throw std::runtime_error("Failed to sync settings: " +
                                     (error ? *error : "status " + std::to_string(response.status)));
        }
    }
    auto response = co_await request("/v1/account/settings");
    if (!response.ok()) throw std::runtime_error("Failed to fetch settings: " + std::to_string(response.status));
    const auto answer = parseBody(response);
    const auto* a = answer.if_object();
    if (!a) throw std::runtime_error("Failed to fetch settings: malformed answer");
    json::value server = settings::settingsDefaults();
    if (const auto encrypted = stringField(*a, "settings"))
        if (auto decrypted = encryption_->decryptRaw(*encrypted)) server = std::move(*decrypted);
    acceptServerSettings(server, intField(*a, "settingsVersion"));
}

asio::awaitable<void> SyncEngine::fetchProfile() {
    auto response = co_await request("/v1/account/profile");
    if (!response.ok()) throw std::runtime_error("Failed to fetch profile: " + std::to_string(response.status));
    state_.replaceProfile(parseBody(response));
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
    if (!enc) throw std::runtime_error("Session encryption not ready for " + s->id);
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

        std::vector<crypto::DecryptedMessage> decrypted;
        try {
            decrypted = enc->decryptMessages(std::span<const crypto::ServerMessage>(server));
        } catch (const encoding::EncodingError&) {
            // One malformed envelope: open the others one by one; that one reads as undecryptable.
            for (const auto& m : server) {
                try {
                    if (auto d = enc->decryptMessage(m)) decrypted.push_back(std::move(*d));
                } catch (const encoding::EncodingError&) {
                    decrypted.push_back(crypto::DecryptedMessage{m.id, m.seq, m.localId, nullptr, m.createdAt});
                }
            }
        }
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
    json::object meta{{"sentFrom", "web"},
                      {"permissionMode", mode.permissionMode},
                      {"model", mode.model ? json::value(*mode.model) : json::value(nullptr)},
                      {"fallbackModel", nullptr},
                      {"appendSystemPrompt", systemPrompt()}};
    if (displayText) meta["displayText"] = *displayText;
    const json::value record =
        json::object{{"role", "user"}, {"content", json::object{{"type", "text"}, {"text", text}}}, {"meta", meta}};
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
                if (m.is_object() && m.as_object().contains("seq")) seqs.push_back(intField(m.as_object(), "seq"));
    advanceLastSeq(*s, std::move(seqs));
    if (!s->outbox.empty()) s->send->invalidate();
}

// ---- visibility and reconnection

void SyncEngine::onSessionVisible(const std::string& sessionId) {
    if (stopped_ || !started_) return;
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
    try {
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
    } catch (const encoding::EncodingError&) {
        // A malformed envelope inside an update: ignored like any other invalid update.
    }
}

void SyncEngine::handleNewMessage(const formats::UpdateContainer& c) {
    const auto update = formats::newMessageOf(c);
    if (!update) return;
    const auto& sid = update->sid;
    auto enc = encryption_->getSessionEncryption(sid);
    if (!enc) {
        // A session this client has not fetched yet: the list brings its key.
        spawnDetached(executor_, [](std::shared_ptr<SyncEngine> self) -> asio::awaitable<void> {
            co_await self->fetchSessions();
        }(shared_from_this()));
        return;
    }
    const auto& message = update->message.message;
    std::optional<crypto::DecryptedMessage> decrypted;
    try {
        decrypted = enc->decryptMessage(message);
    } catch (const encoding::EncodingError&) {
    }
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
        spawnDetached(executor_, [](std::shared_ptr<SyncEngine> self) -> asio::awaitable<void> {
            co_await self->fetchSessions();
        }(shared_from_this()));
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
    if (auto decrypted = encryption_->decryptRaw(*value)) acceptServerSettings(*decrypted, intField(*so, "version"));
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
