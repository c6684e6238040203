// Bridge methods of the remote operations on sessions and machines, git
// status, changed files, file search and file loading.
#include "app/call_params.hpp"
#include "app/core_app.hpp"

#include "encoding/json_fields.hpp"
#include "git/git_commands.hpp"
#include "ops/machine_utils.hpp"
#include "ops/remote_ops.hpp"
#include "store/records.hpp"

#include <boost/json.hpp>

#include <chrono>

namespace quorvel::app {

namespace json = boost::json;
using bridge::BridgeError;
using bridge::Call;
using Awaitable = boost::asio::awaitable<json::value>;

namespace {

// Wall-clock milliseconds since the Unix epoch. They serve as the timestamp handed to the projects
// index and to CLI detection.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Bundles the three optional answer fields of a permission reply. A parameter the page leaves out
// stays an empty optional, so `session.allow` without `mode` changes no stored mode below.
ops::PermissionOptions permissionOptions(const Call& call) {
    return {optionalStringParam(call, "mode"), optionalStringListParam(call, "allowTools"),
            optionalStringParam(call, "decision")};
}

// A remote call that throws: its text is for the user as it stands.
template <class F>
Awaitable userFacing(F run) {
    // The message is copied out of the handler and thrown after the try block, so the coroutine
    // has left the catch clause before the new exception starts.
    std::string failure;
    try {
        co_return co_await run();
    } catch (const BridgeError&) {
        throw;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // An exception with an empty what() still gives the user a message, "Unknown error".
    throw BridgeError(failure.empty() ? "Unknown error" : failure, true);
}

}  // namespace

// Clearing the project index and the file search cache comes first. That way, attaching another
// store, or none (null), leaves nothing from the previous store behind, even though no hook is
// installed for null.
void CoreApp::attachOpsToStore(store::Store* store) {
    projects_.clear();
    if (fileSearch_) fileSearch_->clearCache();
    if (!store) return;
    store->setProjectsHook([this](const store::SessionMap& sessions,
                                  const std::map<std::string, json::value, std::less<>>& machines,
                                  const store::Store::ProjectsDelta* delta) {
        // Missing or non-string metadata gives nullopt, so a session without `machineId` or `path`
        // is still placed, just with those fields empty.
        auto text = [](const json::value* v) {
            return v && v->is_string() ? std::optional<std::string>(std::string(v->get_string())) : std::nullopt;
        };
        auto placeOf = [&](const std::string& id, const store::Session& session) {
            return git::SessionPlace{id, text(session.metadataField("machineId")), text(session.metadataField("path"))};
        };
        // The store's map uses a transparent comparator. The projects index takes a plain
        // std::map, so the entries are copied into one on each call.
        const std::map<std::string, json::value> machineMetadata(machines.begin(), machines.end());
        // Without a delta the whole index is rebuilt from every session, with a single timestamp
        // for all of them.
        if (!delta) {
            std::vector<git::SessionPlace> places;
            places.reserve(sessions.size());
            for (const auto& [id, session] : sessions) places.push_back(placeOf(id, session));
            projects_.applySessions(places, machineMetadata, nowMs());
            return;
        }
        // Only what moved: one session's change costs the same with 100,000.
        for (const auto& id : delta->sessions) {
            // A session named in the delta but gone from the map was deleted, so its place is
            // dropped rather than updated.
            if (auto it = sessions.find(id); it != sessions.end())
                projects_.placeSession(placeOf(id, it->second), machineMetadata, nowMs());
            else
                projects_.removeSession(id);
        }
        // Machine metadata is applied whole, and only when the delta says machines changed.
        if (delta->machines) projects_.applyMachineMetadata(machineMetadata);
    });
}

void CoreApp::registerOpsMethods() {
    // The status and search helpers are created before any handler that dereferences them is
    // registered. A missing status is written to the store as JSON null, which clears that
    // session's status.
    gitStatus_ = std::make_unique<git::GitStatusSync>(
        bridge_.executor(), projects_,
        [this](const std::string& sessionId, const std::string& cwd) { return git::sessionShell(*socket_, sessionId, cwd); },
        [this](const std::string& sessionId, const std::optional<git::GitStatus>& status) {
            if (store_) store_->applyGitStatus(sessionId, status ? json::value(git::toJson(*status)) : json::value(nullptr));
        });
    fileSearch_ = std::make_unique<git::FileSearchCache>(bridge_.executor(), [this](std::string sessionId) {
        // The file list for search comes from ripgrep listing files and following symlinks.
        return ops::sessionRipgrep(*socket_, std::move(sessionId), {"--files", "--follow"});
    });

    // Sessions.
    for (const bool approved : {true, false}) {
        // One body serves both methods; `approved` alone chooses between allowing and denying.
        // Notification actions reach these same handlers through the bridge.
        bridge_.on(approved ? "session.allow" : "session.deny", [this, approved](Call& call) -> Awaitable {
            // The parameters are read before `userFacing`, so an exception thrown while reading
            // them is not rewrapped as user-facing text.
            auto sessionId = stringParam(call, "sessionId");
            auto id = stringParam(call, "id");
            auto options = permissionOptions(call);
            // The inner lambda captures these locals by reference. They stay alive in this
            // coroutine's frame until the awaited call finishes.
            co_return co_await userFacing([&]() -> Awaitable {
                if (approved) co_await ops::sessionAllow(*socket_, sessionId, id, options);
                else co_await ops::sessionDeny(*socket_, sessionId, id, options);
                // An approval that switches the mode (allow all edits) takes the session's stored mode
                // along in the same call, so the next message carries it; a failed answer changes neither.
                if (approved && options.mode && store::isPermissionMode(*options.mode) && store_)
                    store_->updateSessionPermissionMode(sessionId, *options.mode);
                co_return json::object{};
            });
        });
    }
    // An empty object is the whole success reply; a failure reaches the page as the remote error's
    // text.
    bridge_.on("session.abort", [this](Call& call) -> Awaitable {
        auto sessionId = stringParam(call, "sessionId");
        co_return co_await userFacing([&]() -> Awaitable {
            co_await ops::sessionAbort(*socket_, sessionId);
            co_return json::object{};
        });
    });
    bridge_.on("session.kill", [this](Call& call) -> Awaitable {
        // Neither kill nor the calls below are wrapped in `userFacing`. Their exceptions travel as
        // they are, and their results are serialized through `ops::toJson`.
        co_return ops::toJson(co_await ops::sessionKill(*socket_, stringParam(call, "sessionId")));
    });
    bridge_.on("session.bash", [this](Call& call) -> Awaitable {
        ops::ShellCommandRequest request{stringParam(call, "command"), stringParam(call, "cwd"),
                                         optionalIntegerParam(call, "timeout")};
        co_return ops::toJson(co_await ops::sessionBash(*socket_, stringParam(call, "sessionId"), std::move(request)));
    });
    bridge_.on("session.readFile", [this](Call& call) -> Awaitable {
        co_return ops::toJson(
            co_await ops::sessionReadFile(*socket_, stringParam(call, "sessionId"), stringParam(call, "path")));
    });
    bridge_.on("session.ripgrep", [this](Call& call) -> Awaitable {
        co_return ops::toJson(co_await ops::sessionRipgrep(*socket_, stringParam(call, "sessionId"),
                                                           stringListParam(call, "args"), optionalStringParam(call, "cwd")));
    });
    bridge_.on("session.listDirectory", [this](Call& call) -> Awaitable {
        co_return co_await ops::sessionListDirectory(*socket_, stringParam(call, "sessionId"),
                                                     stringParam(call, "path"));
    });
    bridge_.on("session.getDirectoryTree", [this](Call& call) -> Awaitable {
        // Without `maxDepth` the tree is fetched three levels deep.
        co_return co_await ops::sessionGetDirectoryTree(*socket_, stringParam(call, "sessionId"),
                                                        stringParam(call, "path"),
                                                        optionalIntegerParam(call, "maxDepth").value_or(3));
    });
    bridge_.on("session.writeFile", [this](Call& call) -> Awaitable {
        // An absent `expectedHash` goes to the remote write as JSON null rather than as an empty
        // string.
        auto hash = optionalStringParam(call, "expectedHash");
        co_return co_await ops::sessionWriteFile(*socket_, stringParam(call, "sessionId"), stringParam(call, "path"),
                                                 stringParam(call, "content"), hash ? json::value(*hash) : json::value(nullptr));
    });
    bridge_.on("session.switch", [this](Call& call) -> Awaitable {
        auto sessionId = stringParam(call, "sessionId");
        auto to = stringParam(call, "to");
        co_return co_await userFacing([&]() -> Awaitable {
            auto result = co_await ops::sessionSwitch(*socket_, sessionId, to);
            co_return json::object{{"result", std::move(result)}};
        });
    });
    bridge_.on("session.delete", [this](Call& call) -> Awaitable {
        auto sessionId = stringParam(call, "sessionId");
        auto result = co_await ops::sessionDelete(*socket_, sessionId);
        // Cached git status and file lists are dropped only after a successful delete. A failed
        // delete keeps them for the still existing session.
        if (result.success) {
            gitStatus_->clearForSession(sessionId);
            fileSearch_->clearCache(sessionId);
        }
        co_return ops::toJson(result);
    });
    bridge_.on("session.resume", [this](Call& call) -> Awaitable {
        auto sessionId = stringParam(call, "sessionId");
        // Resuming needs three things: a payload producer that yields something for this session,
        // a known place, and a machine id. Without them the reply is an error result and no remote
        // call is made.
        auto payload = resumePayload_ ? resumePayload_(sessionId) : std::nullopt;
        auto place = projects_.sessionPlace(sessionId);
        if (!payload || !place || !place->machineId)
            co_return ops::toJson(ops::ResumeSessionResult{"error", "Failed to resume session"});
        co_return ops::toJson(co_await ops::machineResumeSession(*socket_, *place->machineId, std::move(*payload)));
    });

    // Machines.
    bridge_.on("machine.bash", [this](Call& call) -> Awaitable {
        auto r = co_await ops::machineBash(*socket_, stringParam(call, "machineId"), stringParam(call, "command"),
                                           stringParam(call, "cwd"));
        co_return ops::toJson(r);
    });
    bridge_.on("machine.spawnNewSession", [this](Call& call) -> Awaitable {
        ops::SpawnSessionOptions options;
        options.machineId = stringParam(call, "machineId");
        options.directory = stringParam(call, "directory");
        // Left unset when the page omits it, so the options' own default applies.
        if (auto approve = optionalBoolParam(call, "approvedNewDirectoryCreation"))
            options.approvedNewDirectoryCreation = *approve;
        options.agent = optionalStringParam(call, "agent");
        // Only present variables are passed; an omitted field leaves the optional empty rather
        // than sending an empty map. A value that is not a string makes `as_string` throw.
        if (call.params.as_object().contains("environmentVariables")) {
            std::map<std::string, std::string> vars;
            for (const auto& [name, value] : objectParam(call, "environmentVariables"))
                vars[std::string(name)] = std::string(value.as_string());
            options.environmentVariables = std::move(vars);
        }
        co_return ops::toJson(co_await ops::machineSpawnNewSession(*socket_, std::move(options)));
    });
    bridge_.on("machine.stopDaemon", [this](Call& call) -> Awaitable {
        auto machineId = stringParam(call, "machineId");
        co_return co_await userFacing([&]() -> Awaitable {
            auto message = co_await ops::machineStopDaemon(*socket_, machineId);
            co_return json::object{{"message", std::move(message)}};
        });
    });
    bridge_.on("machine.updateMetadata", [this](Call& call) -> Awaitable {
        auto machineId = stringParam(call, "machineId");
        auto record = objectParam(call, "metadata");
        // `expectedVersion` is required here. The reply carries the version and metadata returned
        // by the remote update.
        auto expected = integerParam(call, "expectedVersion");
        co_return co_await userFacing([&]() -> Awaitable {
            auto updated = co_await ops::machineUpdateMetadata(*socket_, machineId, record, expected);
            co_return json::object{{"version", updated.version}, {"metadata", updated.metadata}};
        });
    });
    bridge_.on("machine.detectCli", [this](Call& call) -> Awaitable {
        co_return ops::toJson(co_await ops::detectCli(*socket_, stringParam(call, "machineId"), nowMs()));
    });
    bridge_.on("machine.environmentVariables", [this](Call& call) -> Awaitable {
        auto names = stringListParam(call, "names");
        auto values = co_await ops::queryEnvironmentVariables(*socket_, stringParam(call, "machineId"), names);
        json::object variables;
        // A variable the machine reports without a value comes back as JSON null, so the page can
        // tell it from an empty string.
        for (const auto& [name, value] : values) variables[name] = value ? json::value(*value) : json::value(nullptr);
        co_return json::object{{"variables", std::move(variables)}};
    });
    bridge_.on("machine.createWorktree", [this](Call& call) -> Awaitable {
        co_return ops::toJson(
            co_await ops::createWorktree(*socket_, stringParam(call, "machineId"), stringParam(call, "basePath")));
    });

    // Git status and files.
    bridge_.on("git.refresh", [this](Call& call) -> Awaitable {
        // Only marks the session's status stale and replies at once. The new status reaches the
        // store later through the status callback.
        gitStatus_->invalidate(stringParam(call, "sessionId"));
        co_return json::object{};
    });
    bridge_.on("git.changedFiles", [this](Call& call) -> Awaitable {
        auto sessionId = stringParam(call, "sessionId");
        auto place = projects_.sessionPlace(sessionId);
        // With no known working directory the reply is `files: null` and no shell is opened.
        if (!place || !place->path || place->path->empty()) co_return json::object{{"files", nullptr}};
        // The shell and the awaitable in statements of their own: GCC 12 destroys temporaries
        // made inside a co_await expression twice.
        auto shell = git::sessionShell(*socket_, sessionId, *place->path);
        auto fetching = git::fetchChangedFiles(std::move(shell));
        auto files = co_await std::move(fetching);
        co_return json::object{{"files", files ? json::value(git::toJson(*files)) : json::value(nullptr)}};
    });
    bridge_.on("git.searchFiles", [this](Call& call) -> Awaitable {
        auto sessionId = stringParam(call, "sessionId");
        auto query = optionalStringParam(call, "query").value_or("");
        const auto limit = optionalIntegerParam(call, "limit").value_or(10);
        // A negative limit is clamped before the unsigned cast: -5 becomes 0 instead of wrapping
        // to a huge size. An omitted limit means 10.
        auto entries = co_await fileSearch_->searchFiles(sessionId, query, static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)));
        json::array list;
        for (const auto& e : entries) list.push_back(git::toJson(e));
        co_return json::object{{"entries", std::move(list)}};
    });
    bridge_.on("git.loadFile", [this](Call& call) -> Awaitable {
        auto sessionId = stringParam(call, "sessionId");
        auto path = stringParam(call, "path");
        auto place = projects_.sessionPlace(sessionId);
        std::optional<git::SessionShell> shell;
        // The git shell exists only when the session's path is known; otherwise `loadFile` gets
        // nullopt and only the plain file reader.
        if (place && place->path && !place->path->empty()) shell = git::sessionShell(*socket_, sessionId, *place->path);
        // The reader captures the session id by value, so it stays valid however long `loadFile`
        // keeps it.
        git::FileReader read = [this, sessionId](std::string p) {
            return ops::sessionReadFile(*socket_, sessionId, std::move(p));
        };
        // As in `git.changedFiles`, the awaitable is built in its own statement before being
        // awaited.
        auto loading = git::loadFile(std::move(shell), std::move(read), path);
        auto loaded = co_await std::move(loading);
        co_return git::toJson(loaded);
    });
}

}  // namespace quorvel::app
