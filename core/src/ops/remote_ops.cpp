/*
 * Implements the remote session and machine operations. Each one builds a JSON params object,
 * sends it through sessionRPC, machineRPC, an acknowledged emit or one HTTP request, and maps the
 * answer into a result struct. In the converted operations, a caught exception is kept as an
 * exception_ptr and turned into text by failureText after the try block, so the failure co_return
 * comes last. readFile, ripgrep and the directory and write calls share fileCall, which always
 * leaves a boolean success field. The metadata update loops on version mismatches and rebuilds its
 * request from the server's decrypted copy each time.
 */
#include "ops/remote_ops.hpp"

#include "ops/json_fields.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <exception>

namespace quorvel::ops {

// sessionAbort sends this text as the `reason` of every abort; it is declared extern in the header
// so the same text is shared.
const char* const kAbortReason =
    "The user doesn't want to proceed with this tool use. The tool use was rejected (eg. if it was a file edit, the "
    "new_string was NOT written to the file). STOP what you are doing and wait for the user to tell you how to "
    "proceed.";

namespace {

// Default failure text passed to failureText by every converted operation here except spawn and
// resume, which pass their own wording.
constexpr std::string_view kUnknownError = "Unknown error";

// Writes the key only when the optional is engaged, so absent fields are left out rather than
// written as null; an engaged empty string is still written.
void putOptional(json::object& o, std::string_view key, const std::optional<std::string>& value) {
    if (value) o[key] = *value;
}

}  // namespace

// id and approved are always present; mode, allowTools and decision appear only when set, and an
// engaged but empty allowTools list still yields an empty array.
json::object toJson(const PermissionAnswer& answer) {
    json::object o{{"id", answer.id}, {"approved", answer.approved}};
    putOptional(o, "mode", answer.options.mode);
    if (answer.options.allowTools) {
        json::array tools;
        for (const auto& t : *answer.options.allowTools) tools.emplace_back(t);
        o["allowTools"] = std::move(tools);
    }
    putOptional(o, "decision", answer.options.decision);
    return o;
}

// stdOut and stdErr go out under the keys stdout and stderr; error is left out when absent, which
// it always is for results from machineBash.
json::object toJson(const ShellCommandResult& r) {
    json::object o{{"success", r.success}, {"stdout", r.stdOut}, {"stderr", r.stdErr}, {"exitCode", r.exitCode}};
    putOptional(o, "error", r.error);
    return o;
}

json::object toJson(const SuccessResult& r) {
    json::object o{{"success", r.success}};
    putOptional(o, "message", r.message);
    return o;
}

json::object toJson(const ReadFileResult& r) {
    json::object o{{"success", r.success}};
    putOptional(o, "content", r.content);
    putOptional(o, "error", r.error);
    return o;
}

json::object toJson(const RipgrepResult& r) {
    json::object o{{"success", r.success}};
    putOptional(o, "stdout", r.stdOut);
    putOptional(o, "error", r.error);
    return o;
}

json::object toJson(const SpawnSessionResult& r) {
    json::object o{{"type", r.type}};
    putOptional(o, "sessionId", r.sessionId);
    putOptional(o, "directory", r.directory);
    putOptional(o, "errorMessage", r.errorMessage);
    return o;
}

json::object toJson(const ResumeSessionResult& r) {
    json::object o{{"type", r.type}};
    putOptional(o, "errorMessage", r.errorMessage);
    return o;
}

// Each field falls back to a default when its reader gives nothing: false, empty text, exit code
// -1. A non-object answer hands a null object pointer to every reader and so yields that
// all-default failure. withError copies error only for the session form; machineBash passes false,
// so error stays empty.
ShellCommandResult parseShellCommandResult(const json::value& result, bool withError) {
    const auto* o = result.if_object();
    ShellCommandResult r;
    r.success = boolField(o, "success").value_or(false);
    r.stdOut = stringField(o, "stdout").value_or("");
    r.stdErr = stringField(o, "stderr").value_or("");
    r.exitCode = wholeField(o, "exitCode").value_or(-1);
    if (withError) r.error = stringField(o, "error");
    return r;
}

SpawnSessionResult parseSpawnSessionResult(const json::value& result) {
    const auto* o = result.if_object();
    SpawnSessionResult r;
    r.type = stringField(o, "type").value_or("");
    // Each accepted type needs its own field. {"type":"success"} without a sessionId, or a
    // directory request without a directory, falls through to the generic error at the end. An
    // "error" type always returns, with a default message when none is given.
    if (r.type == "success") {
        r.sessionId = stringField(o, "sessionId");
        if (r.sessionId) return r;
    } else if (r.type == "requestToApproveDirectoryCreation") {
        r.directory = stringField(o, "directory");
        if (r.directory) return r;
    } else if (r.type == "error") {
        r.errorMessage = stringField(o, "errorMessage").value_or("Failed to spawn session");
        return r;
    }
    // An answer of no known form is a failure, not a success without an id.
    return SpawnSessionResult{"error", std::nullopt, std::nullopt, "Failed to spawn session"};
}

namespace {

// Shared by sessionAllow and sessionDeny. There is no try block, so a failed permission RPC
// reaches the caller instead of being converted.
asio::awaitable<void> answerPermission(net::ApiSocket& socket, std::string sessionId, std::string id, bool approved,
                                       PermissionOptions options) {
    // Built apart: GCC 12 mishandles aggregate temporaries across co_await.
    json::object params = toJson(PermissionAnswer{std::move(id), approved, std::move(options)});
    co_await socket.sessionRPC(std::move(sessionId), std::string("permission"), std::move(params));
}

// readFile, ripgrep, listDirectory, getDirectoryTree and writeFile share their failure form.
asio::awaitable<json::object> fileCall(net::ApiSocket& socket, std::string sessionId, std::string method,
                                       json::object params) {
    // The exception is kept here and turned into the failure record after the try block.
    std::exception_ptr error;
    try {
        auto result = co_await socket.sessionRPC(std::move(sessionId), std::move(method), std::move(params));
        if (auto* o = result.if_object()) {
            json::object out = std::move(*o);
            // An object answer is passed through whole, but success is forced to false when it is
            // missing or not a boolean. For example, {"content":"x"} becomes
            // {"content":"x","success":false}. This is what lets sessionReadFile and
            // sessionRipgrep call at("success").get_bool() without checking.
            if (!out.contains("success") || !out.at("success").is_bool()) out["success"] = false;
            co_return out;
        }
        // A non-object answer carries nothing to keep, so only success false comes back, with no
        // error text.
        co_return json::object{{"success", false}};
    } catch (...) {
        error = std::current_exception();
    }
    co_return json::object{{"success", false}, {"error", failureText(error, kUnknownError)}};
}

}  // namespace

asio::awaitable<void> sessionAllow(net::ApiSocket& socket, std::string sessionId, std::string id,
                                   PermissionOptions options) {
    co_await answerPermission(socket, std::move(sessionId), std::move(id), true, std::move(options));
}

asio::awaitable<void> sessionDeny(net::ApiSocket& socket, std::string sessionId, std::string id,
                                  PermissionOptions options) {
    co_await answerPermission(socket, std::move(sessionId), std::move(id), false, std::move(options));
}

asio::awaitable<void> sessionAbort(net::ApiSocket& socket, std::string sessionId) {
    // Abort sends the fixed reason every time and returns nothing; transport failures reach the
    // caller.
    json::object params{{"reason", kAbortReason}};
    co_await socket.sessionRPC(std::move(sessionId), std::string("abort"), std::move(params));
}

asio::awaitable<SuccessResult> sessionKill(net::ApiSocket& socket, std::string sessionId) {
    std::exception_ptr error;
    try {
        // killSession takes empty params. A non-object answer reads as success false with no
        // message.
        auto result = co_await socket.sessionRPC(std::move(sessionId), std::string("killSession"), json::object{});
        const auto* o = result.if_object();
        co_return SuccessResult{boolField(o, "success").value_or(false), stringField(o, "message")};
    } catch (...) {
        error = std::current_exception();
    }
    co_return SuccessResult{false, failureText(error, kUnknownError)};
}

asio::awaitable<ShellCommandResult> sessionBash(net::ApiSocket& socket, std::string sessionId,
                                                ShellCommandRequest request) {
    json::object params{{"command", request.command}, {"cwd", request.cwd}};
    // timeout is added only when the request has one; otherwise the key is left out.
    if (request.timeoutMs) params["timeout"] = *request.timeoutMs;
    std::exception_ptr error;
    try {
        co_return parseShellCommandResult(co_await socket.sessionRPC(std::move(sessionId), std::string("bash"), std::move(params)),
                                          true);
    } catch (...) {
        error = std::current_exception();
    }
    const auto text = failureText(error, kUnknownError);
    // A transport failure puts the same text in both stderr and error, with exit code -1, so
    // callers reading either field see the reason.
    co_return ShellCommandResult{false, "", text, -1, text};
}

asio::awaitable<ReadFileResult> sessionReadFile(net::ApiSocket& socket, std::string sessionId, std::string path) {
    json::object params{{"path", std::move(path)}};
    auto o = co_await fileCall(socket, std::move(sessionId), std::string("readFile"), std::move(params));
    // fileCall always returns a boolean success, so get_bool does not throw here; content and
    // error stay empty when the record lacks them.
    co_return ReadFileResult{o.at("success").get_bool(), stringField(&o, "content"), stringField(&o, "error")};
}

asio::awaitable<RipgrepResult> sessionRipgrep(net::ApiSocket& socket, std::string sessionId,
                                              std::vector<std::string> args, std::optional<std::string> cwd) {
    json::array list;
    // args is this coroutine's own by-value copy, so its strings can be moved into the array.
    for (auto& a : args) list.emplace_back(std::move(a));
    json::object params{{"args", std::move(list)}};
    // cwd is sent only when the caller gives one.
    if (cwd) params["cwd"] = *cwd;
    auto o = co_await fileCall(socket, std::move(sessionId), std::string("ripgrep"), std::move(params));
    co_return RipgrepResult{o.at("success").get_bool(), stringField(&o, "stdout"), stringField(&o, "error")};
}

asio::awaitable<json::object> sessionListDirectory(net::ApiSocket& socket, std::string sessionId, std::string path) {
    json::object params{{"path", std::move(path)}};
    co_return co_await fileCall(socket, std::move(sessionId), std::string("listDirectory"), std::move(params));
}

asio::awaitable<json::object> sessionGetDirectoryTree(net::ApiSocket& socket, std::string sessionId, std::string path,
                                                      std::int64_t maxDepth) {
    json::object params{{"path", std::move(path)}, {"maxDepth", maxDepth}};
    co_return co_await fileCall(socket, std::move(sessionId), std::string("getDirectoryTree"), std::move(params));
}

asio::awaitable<json::object> sessionWriteFile(net::ApiSocket& socket, std::string sessionId, std::string path,
                                               std::string content, json::value expectedHash) {
    // expectedHash is forwarded as any JSON value, null included, so its form is the caller's
    // choice.
    json::object params{{"path", std::move(path)}, {"content", std::move(content)}, {"expectedHash", std::move(expectedHash)}};
    co_return co_await fileCall(socket, std::move(sessionId), std::string("writeFile"), std::move(params));
}

asio::awaitable<json::value> sessionSwitch(net::ApiSocket& socket, std::string sessionId, std::string to) {
    json::object params{{"to", std::move(to)}};
    // The switch answer comes back raw, and failures are not converted.
    co_return co_await socket.sessionRPC(std::move(sessionId), std::string("switch"), std::move(params));
}

asio::awaitable<SuccessResult> sessionDelete(net::ApiSocket& socket, std::string sessionId) {
    std::exception_ptr error;
    try {
        net::HttpRequest request;
        request.method = "DELETE";
        // The id goes into the path as one segment, whatever it contains.
        auto response = co_await socket.request(
            "/v1/sessions/" + boost::urls::encode(sessionId, boost::urls::unreserved_chars), std::move(request));
        if (!response.ok())
            co_return SuccessResult{false, response.body.empty() ? std::string("Failed to delete session") : response.body};
        co_return SuccessResult{true, std::nullopt};
    } catch (...) {
        error = std::current_exception();
    }
    co_return SuccessResult{false, failureText(error, kUnknownError)};
}

asio::awaitable<ShellCommandResult> machineBash(net::ApiSocket& socket, std::string machineId, std::string command,
                                                std::string cwd) {
    std::exception_ptr error;
    try {
        json::object params{{"command", std::move(command)}, {"cwd", std::move(cwd)}};
        co_return parseShellCommandResult(
            co_await socket.machineRPC(std::move(machineId), std::string("bash"), std::move(params)), false);
    } catch (...) {
        error = std::current_exception();
    }
    // The machine form has no error field: the failure's text goes into stderr only, with exit
    // code -1.
    co_return ShellCommandResult{false, "", failureText(error, kUnknownError), -1, std::nullopt};
}

asio::awaitable<SpawnSessionResult> machineSpawnNewSession(net::ApiSocket& socket, SpawnSessionOptions options) {
    // type and the approval flag are always sent, even when the flag is false. agent and
    // environmentVariables are added only when set, the latter as an object mapping each name to
    // its string.
    json::object params{{"type", "spawn-in-directory"},
                        {"directory", options.directory},
                        {"approvedNewDirectoryCreation", options.approvedNewDirectoryCreation}};
    if (options.agent) params["agent"] = *options.agent;
    if (options.environmentVariables) {
        json::object env;
        for (const auto& [name, value] : *options.environmentVariables) env[name] = value;
        params["environmentVariables"] = std::move(env);
    }
    std::exception_ptr error;
    try {
        co_return parseSpawnSessionResult(
            co_await socket.machineRPC(std::move(options.machineId), std::string("spawn-zelto-session"), std::move(params)));
    } catch (...) {
        error = std::current_exception();
    }
    co_return SpawnSessionResult{"error", std::nullopt, std::nullopt, failureText(error, "Failed to spawn session")};
}

asio::awaitable<ResumeSessionResult> machineResumeSession(net::ApiSocket& socket, std::string machineId,
                                                          json::object payload) {
    std::exception_ptr error;
    try {
        auto result = co_await socket.machineRPC(std::move(machineId), std::string("resume-zelto-session"), std::move(payload));
        const auto* o = result.if_object();
        // Only a type of exactly "success" counts. Any other answer, a non-object included,
        // becomes an error with the machine's errorMessage or a default.
        if (stringField(o, "type") == "success") co_return ResumeSessionResult{"success", std::nullopt};
        co_return ResumeSessionResult{"error", stringField(o, "errorMessage").value_or("Failed to resume session")};
    } catch (...) {
        error = std::current_exception();
    }
    co_return ResumeSessionResult{"error", failureText(error, "Failed to resume session")};
}

asio::awaitable<std::string> machineStopDaemon(net::ApiSocket& socket, std::string machineId) {
    // Not converted: transport failures propagate. An answer without a message reads as empty
    // text.
    auto result = co_await socket.machineRPC(std::move(machineId), std::string("stop-daemon"), json::object{});
    co_return stringField(result.if_object(), "message").value_or("");
}

asio::awaitable<MachineMetadataUpdate> machineUpdateMetadata(net::ApiSocket& socket, std::string machineId,
                                                             json::object metadata, std::int64_t expectedVersion,
                                                             int maxRetries) {
    // This overload only looks up the machine's encryption and wraps emitWithAck; the retry loop
    // lives in the overload below. The lambda holds the socket by reference, so the socket must
    // outlive the awaited update.
    auto encryption = socket.machineEncryption(machineId);
    if (!encryption) throw std::runtime_error("Machine encryption not found for " + machineId);
    EmitWithAck emit = [&socket](std::string event, json::value data) {
        return socket.emitWithAck(std::move(event), std::move(data));
    };
    co_return co_await machineUpdateMetadata(std::move(emit), std::move(encryption), std::move(machineId),
                                             std::move(metadata), expectedVersion, maxRetries);
}

asio::awaitable<MachineMetadataUpdate> machineUpdateMetadata(EmitWithAck emit,
                                                             std::shared_ptr<net::RecordEncryption> encryption,
                                                             std::string machineId, json::object metadata,
                                                             std::int64_t expectedVersion, int maxRetries) {
    if (!encryption) throw std::runtime_error("Machine encryption not found for " + machineId);
    // maxRetries counts every attempt, so it must be at least one; zero or less is refused before
    // any emit.
    if (maxRetries <= 0) throw std::runtime_error("Unexpected error in machineUpdateMetadata");
    // The caller's displayName, or its absence, is saved before the loop because metadata is
    // replaced by the server's copy on each conflict.
    const json::value* displayName = metadata.if_contains("displayName");
    const std::optional<json::value> wantedName = displayName ? std::optional<json::value>(*displayName) : std::nullopt;
    for (int attempt = 0;;) {
        json::object request{{"machineId", machineId},
                             {"metadata", encryption->encryptRaw(metadata)},
                             {"expectedVersion", expectedVersion}};
        const auto ack = co_await emit(std::string("machine-update-metadata"), std::move(request));
        const auto* o = ack.if_object();
        const auto result = stringField(o, "result");
        const auto version = wholeField(o, "version");
        const auto sealed = stringField(o, "metadata");
        if (result == "success") {
            std::optional<json::value> current = sealed ? encryption->decryptRaw(*sealed) : std::nullopt;
            // With no version in the ack, the result is expectedVersion + 1; for example, 7 gives
            // 8. The returned metadata is the server's decrypted copy when it sent one that
            // decrypts, else the metadata that was sent.
            co_return MachineMetadataUpdate{version ? *version : expectedVersion + 1,
                                            current ? std::move(*current) : json::value(std::move(metadata))};
        }
        // Any result other than success or version-mismatch ends the loop with the server's
        // message or a default, and so does a missing result.
        if (result != "version-mismatch") throw std::runtime_error(stringField(o, "message").value_or("Failed to update machine metadata"));
        // Building on a server copy that cannot be read would overwrite the
        // machine's metadata with a stub holding only the name: refuse instead.
        std::optional<json::value> current = sealed ? encryption->decryptRaw(*sealed) : std::nullopt;
        if (!version || !current || !current->is_object())
            throw std::runtime_error("Failed to update machine metadata");
        // The next attempt compares against the server's version. It sends the server's object
        // with displayName set to the caller's value, or removed when the caller gave none.
        expectedVersion = *version;
        metadata = std::move(current->as_object());
        if (wantedName) metadata["displayName"] = *wantedName;
        else metadata.erase("displayName");
        // With maxRetries 3, the first two mismatches raise attempt to 1 and 2 and retry; the
        // third raises it to 3 and throws, so at most three emits are made.
        if (++attempt >= maxRetries)
            throw std::runtime_error("Failed to update after " + std::to_string(maxRetries) +
                                     " retries due to version conflicts");
    }
}

}  // namespace quorvel::ops
