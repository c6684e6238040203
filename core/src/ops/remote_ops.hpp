// The remote operations on sessions and machines: each is one encrypted call
// through the account's realtime connection (or, for deleting a session, one
// HTTP request). They hold no state. "Converted" operations never throw: a
// failure (no key for the target, transport failure, a refused call) comes
// back as their failure form; the others let the failure reach the caller.
#pragma once

#include "net/api_socket.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::ops {

namespace asio = boost::asio;
namespace json = boost::json;

// What a permission answer may carry besides allow/deny; absent fields are left out.
struct PermissionOptions {
    std::optional<std::string> mode;                     // the screens send only "acceptEdits"
    std::optional<std::vector<std::string>> allowTools;  // "Tool" or "Bash(<command>)"
    std::optional<std::string> decision;                 // Codex: "approved", "approved_for_session", "abort"
};

struct PermissionAnswer {
    std::string id;
    bool approved = false;
    PermissionOptions options;
};
json::object toJson(const PermissionAnswer& answer);

struct ShellCommandRequest {
    std::string command;
    std::string cwd;
    std::optional<std::int64_t> timeoutMs;
};

struct ShellCommandResult {
    bool success = false;
    std::string stdOut;
    std::string stdErr;
    std::int64_t exitCode = -1;
    std::optional<std::string> error;  // session form only

    // The call ran and the command exited 0: what the git and detection uses require.
    bool succeeded() const { return success && exitCode == 0; }
};
json::object toJson(const ShellCommandResult& result);

// `success` with an optional text: kill and delete.
struct SuccessResult {
    bool success = false;
    std::optional<std::string> message;
};
json::object toJson(const SuccessResult& result);

struct ReadFileResult {
    bool success = false;
    std::optional<std::string> content;  // standard base64 of the file's bytes
    std::optional<std::string> error;
};
json::object toJson(const ReadFileResult& result);

struct RipgrepResult {
    bool success = false;
    std::optional<std::string> stdOut;
    std::optional<std::string> error;
};
json::object toJson(const RipgrepResult& result);

struct SpawnSessionOptions {
    std::string machineId;
    std::string directory;  // absolute
    bool approvedNewDirectoryCreation = false;
    std::optional<std::string> agent;  // "claude", "codex" or "gemini"
    std::optional<std::map<std::string, std::string>> environmentVariables;
};

// type: "success" (sessionId), "requestToApproveDirectoryCreation" (directory), "error" (errorMessage).
struct SpawnSessionResult {
    std::string type;
    std::optional<std::string> sessionId;
    std::optional<std::string> directory;
    std::optional<std::string> errorMessage;
};
json::object toJson(const SpawnSessionResult& result);

// type: "success" or "error" (errorMessage).
struct ResumeSessionResult {
    std::string type;
    std::optional<std::string> errorMessage;
};
json::object toJson(const ResumeSessionResult& result);

struct MachineMetadataUpdate {
    std::int64_t version = 0;
    json::value metadata;  // as the server now holds it, decrypted
};

extern const char* const kAbortReason;

// Session operations.
asio::awaitable<void> sessionAllow(net::ApiSocket& socket, std::string sessionId, std::string id,
                                   PermissionOptions options = {});
asio::awaitable<void> sessionDeny(net::ApiSocket& socket, std::string sessionId, std::string id,
                                  PermissionOptions options = {});
asio::awaitable<void> sessionAbort(net::ApiSocket& socket, std::string sessionId);
asio::awaitable<SuccessResult> sessionKill(net::ApiSocket& socket, std::string sessionId);
asio::awaitable<ShellCommandResult> sessionBash(net::ApiSocket& socket, std::string sessionId,
                                                ShellCommandRequest request);
asio::awaitable<ReadFileResult> sessionReadFile(net::ApiSocket& socket, std::string sessionId, std::string path);
asio::awaitable<RipgrepResult> sessionRipgrep(net::ApiSocket& socket, std::string sessionId,
                                              std::vector<std::string> args, std::optional<std::string> cwd = {});
// These three hand back the machine's whole record (it carries entries, a tree
// or a hash beside `success`); converted like readFile.
asio::awaitable<json::object> sessionListDirectory(net::ApiSocket& socket, std::string sessionId, std::string path);
asio::awaitable<json::object> sessionGetDirectoryTree(net::ApiSocket& socket, std::string sessionId,
                                                      std::string path, std::int64_t maxDepth);
asio::awaitable<json::object> sessionWriteFile(net::ApiSocket& socket, std::string sessionId, std::string path,
                                               std::string content, json::value expectedHash);
asio::awaitable<json::value> sessionSwitch(net::ApiSocket& socket, std::string sessionId, std::string to);
// HTTP DELETE /v1/sessions/<id> with the account's bearer token.
asio::awaitable<SuccessResult> sessionDelete(net::ApiSocket& socket, std::string sessionId);

// Machine operations.
asio::awaitable<ShellCommandResult> machineBash(net::ApiSocket& socket, std::string machineId, std::string command,
                                                std::string cwd);
asio::awaitable<SpawnSessionResult> machineSpawnNewSession(net::ApiSocket& socket, SpawnSessionOptions options);
asio::awaitable<ResumeSessionResult> machineResumeSession(net::ApiSocket& socket, std::string machineId,
                                                          json::object payload);
// The text to show; throws.
asio::awaitable<std::string> machineStopDaemon(net::ApiSocket& socket, std::string machineId);
// Compare-and-set of the machine's metadata. On a version conflict the
// server's copy is taken with only `displayName` replaced by the caller's, up
// to `maxRetries` attempts in all. Throws.
asio::awaitable<MachineMetadataUpdate> machineUpdateMetadata(net::ApiSocket& socket, std::string machineId,
                                                             json::object metadata, std::int64_t expectedVersion,
                                                             int maxRetries = 3);
// The same over any acknowledged emit and a known machine encryption (the socket's in the app).
using EmitWithAck = std::function<asio::awaitable<json::value>(std::string event, json::value data)>;
asio::awaitable<MachineMetadataUpdate> machineUpdateMetadata(EmitWithAck emit,
                                                             std::shared_ptr<net::RecordEncryption> encryption,
                                                             std::string machineId, json::object metadata,
                                                             std::int64_t expectedVersion, int maxRetries = 3);

// Readers of the machines' answers, lenient about their shape (exposed for tests).
ShellCommandResult parseShellCommandResult(const json::value& result, bool withError);
SpawnSessionResult parseSpawnSessionResult(const json::value& result);

}  // namespace quorvel::ops
