// Bridge methods of the new-session screen and of backend profiles. The
// screen's state lives here; its rules are `newsession`'s, this file feeds
// them the store, settings, catalogue and the machine's answers, and runs the
// start itself.
#include "agents/catalogue.hpp"
#include "app/call_params.hpp"
#include "app/core_app.hpp"
#include "app/new_session_flow.hpp"

#include "crypto/primitives.hpp"
#include "encoding/json_fields.hpp"
#include "encoding/text_lines.hpp"
#include "log/dev_log.hpp"
#include "newsession/new_session.hpp"
#include "ops/machine_utils.hpp"
#include "ops/remote_ops.hpp"
#include "persistence/device_persistence.hpp"
#include "profiles/profiles.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <chrono>

namespace quorvel::app {

namespace json = boost::json;
namespace asio = boost::asio;
using bridge::BridgeError;
using bridge::Call;
using Awaitable = asio::awaitable<json::value>;
using encoding::stringField;

namespace {

using namespace std::chrono_literals;

// A spawn that has not answered by then is given up (the daemon may still start it).
constexpr std::chrono::milliseconds kSpawnTimeout = 30s;
// The limit on each sessions refresh while a started session is awaited in the store.
constexpr std::chrono::milliseconds kRefreshTimeout = 5s;
// How long a started session may take to reach the store before the draft is kept instead.
constexpr int kAppearAttempts = 10;
// The first attempt does not sleep, so 10 attempts add at most 9 × 500 ms = 4.5 s of sleeps, plus
// up to 5 s for each refresh.
constexpr auto kAppearWait = 500ms;

// A new session has no metadata yet: the agents' own lists.
newsession::AgentOptions catalogueOptions(const std::string& agent) {
    // Passes nullptr because a new session has no metadata to narrow the lists.
    auto a = agents::agentFromName(agent);
    return {agents::permissionModes(a, nullptr), agents::models(a, nullptr), std::string(agents::defaultModelKey(a))};
}

// Answers "" when metadata is absent, is not an object, or lacks the key as a string.
std::string metadataString(const std::optional<json::value>& metadata, std::string_view key) {
    if (!metadata || !metadata->is_object()) return {};
    return stringField(metadata->as_object(), key).value_or("");
}

// The timer runs on the executor of the coroutine that awaits it.
asio::awaitable<void> sleepFor(std::chrono::milliseconds wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
}

template <class T>
struct Race {
    // `result` is set only when the operation finishes without throwing before anyone reads it.
    // The timer both measures the limit and signals completion.
    std::optional<T> result;
    boost::asio::steady_timer timer;
};

template <class T>
asio::awaitable<void> runRace(std::shared_ptr<Race<T>> race, asio::awaitable<T> op) {
    try {
        // Exceptions are logged and swallowed, leaving `result` empty, so the waiter treats them
        // like a timeout.
        race->result = co_await std::move(op);
    } catch (const std::exception& e) {
        log::devLog().append(std::string("new session: ") + e.what());
    }
    // Cancelling wakes withinLimit early. If the limit already passed, the waiter has returned and
    // the late result is dropped.
    race->timer.cancel();
}

// Runs `op` on its own and gives up waiting after `limit`: a daemon or relay
// that never answers must not hold the start. The operation may still finish
// later; its result is then dropped.
template <class T>
asio::awaitable<std::optional<T>> withinLimit(asio::awaitable<T> op, std::chrono::milliseconds limit) {
    auto executor = co_await asio::this_coro::executor;
    // Shared, so the detached coroutine keeps the race alive after withinLimit has returned.
    auto race = std::make_shared<Race<T>>(Race<T>{std::nullopt, asio::steady_timer(executor, limit)});
    asio::co_spawn(executor, runRace<T>(race, std::move(op)), asio::detached);
    boost::system::error_code ec;
    // redirect_error keeps the abort from a cancel from being thrown, so completion and expiry end
    // the wait the same way.
    co_await race->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // For example, with a 30 s limit: an operation done in 2 s returns its value at 2 s, while one
    // needing 40 s yields nullopt at 30 s.
    co_return std::move(race->result);
}

asio::awaitable<bool> refreshedSessions(std::shared_ptr<sync::SyncEngine> engine) {
    // Wraps the void refresh in a value, because withinLimit needs a result type T for its
    // optional.
    co_await engine->refreshSessions();
    co_return true;
}

}  // namespace

newsession::World CoreApp::newSessionWorld() const {
    // A snapshot handed to the newsession functions. Without a store it carries only settings,
    // catalogue and time, with no machines or sessions.
    newsession::World world;
    world.settings = state_.settings();
    world.options = catalogueOptions;
    world.nowMs = persistence::nowMs();
    if (!store_) return world;
    for (const auto& [id, m] : store_->machines())
        world.machines.push_back({id, metadataString(m.metadata, "displayName"), metadataString(m.metadata, "host"),
                                  metadataString(m.metadata, "homeDir"), m.active});
    for (const auto& [id, s] : store_->sessions()) {
        auto machineId = metadataString(s.metadata, "machineId");
        // Sessions without a machineId are left out of the snapshot.
        if (!machineId.empty()) world.sessions.push_back({machineId, metadataString(s.metadata, "path"), s.createdAt, s.updatedAt});
    }
    return world;
}

json::value CoreApp::publishNewSession() {
    // Publishes the view to all pages and returns it, so the calling handler can also put it in
    // its reply.
    auto view = newsession::view(newSession_->state, newSessionWorld());
    bridge_.publish("newSession.state", view);
    return view;
}

void CoreApp::applyNewSessionEffects(const newsession::Effects& fx) {
    if (!fx.settingsDelta.empty()) {
        // Settings go through the engine only while it is started and not stopped; otherwise they
        // go to the device state.
        auto* engine = engine_ && engine_->started() && !engine_->stopped() ? engine_.get() : nullptr;
        if (engine) engine->applySettings(fx.settingsDelta);
        else state_.applySettings(fx.settingsDelta);
    }
    // Bumping the generation makes a refreshMachineFacts still in flight drop its results for the
    // old machine.
    if (fx.machineChanged) ++newSession_->machineGeneration;
    if (fx.draftChanged) {
        auto& timer = newSession_->draftTimer;
        if (!timer) timer = std::make_unique<asio::steady_timer>(bridge_.executor());
        // Debounce: expires_after cancels the pending wait, whose handler then sees an error and
        // skips the write. For example, three changes 100 ms apart give one write 250 ms after the
        // last change.
        timer->expires_after(std::chrono::milliseconds(250));
        timer->async_wait([this](const boost::system::error_code& ec) {
            if (!ec) writeNewSessionDraft();
        });
    }
}

void CoreApp::writeNewSessionDraft() {
    // A write that happens now makes the pending debounced write unnecessary.
    if (newSession_->draftTimer) newSession_->draftTimer->cancel();
    try {
        state_.persistence().saveNewSessionDraft(newsession::draftRecord(newSession_->state, persistence::nowMs()));
    } catch (const std::exception& e) {
        // A draft that fails to save is only logged; the flow continues.
        log::devLog().append(std::string("new session: draft not saved: ") + e.what());
    }
}

asio::awaitable<void> CoreApp::refreshMachineFacts() {
    auto& flow = *newSession_;
    if (!flow.state.machineId || !socket_) co_return;
    // Captured before each await. After each await, results are dropped if the selected machine
    // changed meanwhile.
    const auto generation = flow.machineGeneration;
    const auto machineId = *flow.state.machineId;
    auto detection = co_await ops::detectCli(*socket_, machineId, persistence::nowMs());
    if (generation != flow.machineGeneration) co_return;
    newsession::Detection d{detection.timestamp, {}};
    if (detection.claude) d.present["claude"] = *detection.claude;
    if (detection.codex) d.present["codex"] = *detection.codex;
    if (detection.gemini) d.present["gemini"] = *detection.gemini;
    applyNewSessionEffects(newsession::applyDetection(flow.state, newSessionWorld(), std::move(d)));
    // Only non-secret names ever reach the machine's shell.
    auto names = newsession::variablesToQuery(newSessionWorld());
    if (names.empty()) co_return;
    auto values = co_await ops::queryEnvironmentVariables(*socket_, machineId, names);
    if (generation != flow.machineGeneration) co_return;
    // Replaces all earlier values, so variables no longer asked for disappear.
    flow.state.values.clear();
    for (auto& [name, value] : values) flow.state.values[name] = value;
}

asio::awaitable<json::object> CoreApp::startNewSession() {
    auto& flow = *newSession_;
    auto world = newSessionWorld();
    auto& s = flow.state;
    // Validation failures answer an errorKey and change nothing.
    if (!s.machineId) co_return json::object{{"errorKey", "newSession.noMachineSelected"}};
    if (encoding::trim(s.path).empty()) co_return json::object{{"errorKey", "newSession.noPathSelected"}};
    if (!engine_ || engine_->stopped() || !store_) co_return json::object{{"errorText", newsession::startFailureText("")}};
    auto profile = newsession::findProfile(world, s.profileId);
    // The text and choices are on disk before anything can fail.
    writeNewSessionDraft();
    s.sending = true;
    publishNewSession();
    // The guard clears `sending` on every exit from here on, co_return and exceptions alike. It
    // first checks that the flow still exists.
    struct Unmark {
        CoreApp* app;
        ~Unmark() {
            if (app->newSession_) app->newSession_->state.sending = false;
        }
    } unmark{this};

    // Copies are taken because intents handled while this start awaits may change the shared
    // state.
    const auto machineId = *s.machineId;
    const auto permissionMode = s.permissionMode;
    const auto model = s.model;
    const auto text = s.text;
    std::string directory = s.path;
    try {
        // Only with experiments on. The session then starts in the new worktree's path rather than
        // the chosen directory.
        if (s.sessionType == "worktree" && world.experiments()) {
            auto worktree = co_await ops::createWorktree(*socket_, machineId, directory);
            if (!worktree.success) {
                auto error = worktree.error.value_or("");
                // Only this exact error text gets its own key; any other text is passed as the
                // error parameter.
                if (error == "Not a Git repository") co_return json::object{{"errorKey", "newSession.worktree.notGitRepo"}};
                co_return json::object{{"errorKey", "newSession.worktree.failed"},
                                       {"errorParams", json::object{{"error", error.empty() ? "Unknown error" : error}}}};
            }
            directory = worktree.worktreePath;
        }
        // Settings from the chosen options are applied before the spawn, whatever the spawn's
        // outcome.
        engine_->applySettings(newsession::startSettingsDelta(s, world));

        ops::SpawnSessionOptions options;
        options.machineId = machineId;
        options.directory = directory;
        options.approvedNewDirectoryCreation = true;
        options.agent = s.agent;
        options.environmentVariables = profile ? profiles::profileEnvironment(*profile) : std::map<std::string, std::string>{};
        // Named, not a temporary inside the co_await: GCC mishandles those in coroutine frames.
        auto spawn = ops::machineSpawnNewSession(*socket_, std::move(options));
        auto spawned = co_await withinLimit(std::move(spawn), kSpawnTimeout);
        // Thrown so the catch at the end answers it as an errorText.
        if (!spawned) throw std::runtime_error("Spawn timeout");
        auto& result = *spawned;
        if (!result.sessionId) {
            // A transport failure keeps its own text, so the user hears about timeouts and lost connections.
            auto failure = result.errorMessage.value_or("");
            // For example, "Socket not connected" is kept as it is, while any other text, or none,
            // becomes the generic message.
            if (failure.find("timeout") == std::string::npos && failure.find("Socket not connected") == std::string::npos)
                failure = "Session spawning failed - no session ID returned.";
            throw std::runtime_error(failure);
        }
        const auto sessionId = *result.sessionId;

        // The mode and first message go only to a session the store holds; until then the draft stays.
        bool present = false;
        // Each attempt refreshes sessions and then checks the store. The loop stops early once the
        // session appears or the engine stops.
        for (int attempt = 0; attempt < kAppearAttempts && !present; ++attempt) {
            if (attempt > 0) co_await sleepFor(kAppearWait);
            if (!engine_ || engine_->stopped() || !store_) break;
            auto refresh = refreshedSessions(engine_);
            // A refresh that times out is ignored; the store check that follows decides.
            co_await withinLimit(std::move(refresh), kRefreshTimeout);
            present = store_ && store_->session(sessionId) != nullptr;
        }
        if (!present) {
            log::devLog().append("new session: started session " + sessionId + " did not appear; draft kept");
            // The draft is not cleared, so the text is still there for another try.
            co_return json::object{{"errorKey", "newSessionFlow.notAppeared"}};
        }
        // The mode is applied only when isPermissionMode accepts it.
        if (store::isPermissionMode(permissionMode)) store_->updateSessionPermissionMode(sessionId, permissionMode);
        if (model) store_->updateSessionModelMode(sessionId, *model);
        if (!encoding::trim(text).empty()) engine_->sendMessage(sessionId, text);
        // The draft and text are cleared only after the session is in the store and the first
        // message was handed to the engine.
        state_.persistence().clearNewSessionDraft();
        s.text.clear();
        co_return json::object{{"sessionId", sessionId}};
    } catch (const std::exception& e) {
        log::devLog().append(std::string("new session: start failed: ") + e.what());
        co_return json::object{{"errorText", newsession::startFailureText(e.what())}};
    }
}

void CoreApp::registerNewSessionMethods() {
    newSession_ = std::make_unique<NewSessionFlow>();

    bridge_.on("newSession.intent", [this](Call& call) -> Awaitable {
        co_await state_.start();
        auto intent = objectParam(call, "intent");
        auto type = stringField(intent, "type").value_or("");
        auto& flow = *newSession_;
        json::object extra;
        // Machines are refreshed on a best-effort basis: a failure is logged, and the screen still
        // opens with what the store holds.
        if (type == "open") {
            if (engine_ && !engine_->stopped()) {
                try {
                    co_await engine_->refreshMachines();
                } catch (const std::exception& e) {
                    log::devLog().append(std::string("new session: machine refresh failed: ") + e.what());
                }
            }
            newsession::OpenParams params{stringField(intent, "prompt"), stringField(intent, "machineId"),
                                          stringField(intent, "path")};
            std::optional<json::object> draft;
            try {
                // A draft that cannot be loaded is treated as no draft.
                draft = state_.persistence().loadNewSessionDraft();
            } catch (const std::exception&) {
            }
            // Coming back from a picker (still open) or while a start runs keeps the choices.
            if (!flow.state.open && !flow.state.sending) {
                flow.state = newsession::openState(newSessionWorld(), params, draft);
                ++flow.machineGeneration;
            }
        } else if (type == "close") {
            // Flushes the draft only when a debounced write is still pending.
            if (flow.draftTimer && flow.draftTimer->expiry() > asio::steady_timer::clock_type::now()) writeNewSessionDraft();
            flow.state.open = false;
        } else if (type == "refresh") {
            newsession::revalidateOptions(flow.state, newSessionWorld());
        } else if (type == "detect") {
            try {
                co_await refreshMachineFacts();
            } catch (const std::exception& e) {
                log::devLog().append(std::string("new session: machine check failed: ") + e.what());
            }
        } else if (type == "send") {
            // Backed by the `sending` flag that startNewSession sets and clears.
            if (flow.state.sending) throw BridgeError("A session is already starting");
            extra = co_await startNewSession();
        } else {
            try {
                applyNewSessionEffects(newsession::applyIntent(flow.state, newSessionWorld(), intent));
            } catch (const std::invalid_argument& e) {
                throw BridgeError(bridge::invalidParams("intent", e.what()));
            }
        }
        // Every intent, including failed starts, publishes and returns the fresh state.
        auto view = publishNewSession();
        co_return json::object{{"state", std::move(view)}, {"outcome", std::move(extra)}};
    });

    bridge_.on("profiles.get", [this](Call& call) -> Awaitable {
        co_await state_.start();
        auto id = stringParam(call, "id");
        auto world = newSessionWorld();
        std::optional<profiles::Profile> profile;
        // The id "new" gives a fresh profile with a random id; it is not saved here.
        if (id == "new") profile = profiles::newProfile(crypto::randomUUID(), world.nowMs);
        else profile = newsession::findProfile(world, id);
        json::value doc = nullptr;
        // Documentation is included only for ids that profiles::builtInDocumentation knows.
        if (auto d = profiles::builtInDocumentation(id)) doc = profiles::toJson(*d);
        co_return json::object{{"profile", profile ? json::value(*profile) : json::value(nullptr)}, {"documentation", doc}};
    });
    bridge_.on("profiles.save", [this](Call& call) -> Awaitable {
        co_await state_.start();
        // A missing profiles list counts as empty.
        const auto* list = encoding::arrayField(state_.settings(), "profiles");
        auto result = profiles::saveProfile(list ? *list : json::array{}, objectParam(call, "profile"),
                                            crypto::randomUUID(), persistence::nowMs());
        if (!result.error.empty()) co_return json::object{{"errorKey", result.error}};
        // The saved list goes out as a settings delta, so it reaches the engine when that is
        // running.
        applyNewSessionEffects({json::object{{"profiles", std::move(result.profiles)}}});
        co_return json::object{{"id", result.savedId}};
    });
    bridge_.on("profiles.duplicate", [this](Call& call) -> Awaitable {
        co_await state_.start();
        auto source = newsession::findProfile(newSessionWorld(), stringParam(call, "id"));
        if (!source) throw BridgeError("Unknown profile", true);
        co_return json::object{{"profile", profiles::duplicateProfile(*source, crypto::randomUUID(), persistence::nowMs())}};
    });
    bridge_.on("profiles.machineValues", [this](Call& call) -> Awaitable {
        // The editor's check of single variables: secret-looking names are never asked for.
        std::vector<std::string> names;
        // Names that isSecretVariable flags are dropped before the query and never reach the
        // machine.
        for (auto& name : stringListParam(call, "names"))
            if (!profiles::isSecretVariable(name, "", nullptr)) names.push_back(std::move(name));
        json::object variables;
        // With no socket or no names left, the reply has an empty variables object.
        if (!names.empty() && socket_) {
            auto values = co_await ops::queryEnvironmentVariables(*socket_, stringParam(call, "machineId"), names);
            // Variables the machine does not have come back as null.
            for (const auto& [name, value] : values) variables[name] = value ? json::value(*value) : json::value(nullptr);
        }
        co_return json::object{{"variables", std::move(variables)}};
    });
}

}  // namespace quorvel::app
