// The remote operations' wire parameters and failure forms, against the real
// socket.io fixture server (which echoes calls), and the rename's
// compare-and-set against scripted acknowledgements.
#include "net/api_socket.hpp"
#include "net/fake_envelope.hpp"
#include "net/loop.hpp"
#include "net/socketio_server.hpp"
#include "ops/remote_ops.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::test;
namespace json = boost::json;

namespace {

using Envelope = FakeEnvelope;

// Hands out a fresh FakeEnvelope only for session "s1" and machine "m1". Any other id gets null,
// which the failure tests reach through "s9" and "m9".
struct Keys : net::EncryptionLookup {
    std::shared_ptr<net::RecordEncryption> sessionEncryption(std::string_view id) override {
        return id == "s1" ? std::make_shared<Envelope>() : nullptr;
    }
    std::shared_ptr<net::RecordEncryption> machineEncryption(std::string_view id) override {
        return id == "m1" ? std::make_shared<Envelope>() : nullptr;
    }
};

// Runs the awaitable that op builds on io and returns the thrown exception's message. If nothing
// is thrown it returns "(no error)", so a test expecting a message fails with a readable value.
template <class Op>
std::string errorOf(boost::asio::io_context& io, Op op) {
    try {
        await(io, op());
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// Each test gets its own io_context, client and socket, but the server comes from
// SocketIoServer::get and is shared, so SetUp resets it first.
struct RemoteOpsTest : ::testing::Test {
    boost::asio::io_context io;
    SocketIoServer& server = SocketIoServer::get();
    net::HttpClient http{io.get_executor()};
    net::ApiSocket socket{io.get_executor()};

    void SetUp() override {
        // The reset drops events recorded by earlier tests, so lastCall sees only this test's
        // calls. It also sets the token that the socket presents below.
        server.control(io, http, {{"action", "reset"}, {"token", "token-1"}});
        socket.initialize({server.httpUrl(), "token-1"}, std::make_shared<Keys>());
        // runUntil drives io until the socket reports connected. If it never does, the assertion
        // ends the test before any call is made.
        ASSERT_TRUE(runUntil(io, [&] { return socket.status() == net::SocketStatus::connected; }));
    }
    // The parameters of the last remote call as the server received them.
    json::value lastCall() {
        // The server records every call; back() is the most recent. Its first argument holds the
        // method and the sealed params, which are opened with a new Envelope of the same kind the
        // Keys lookup gives the socket.
        auto events = server.control(io, http, {{"action", "state"}}).at("events").as_array();
        const auto& call = events.back().at("args").as_array()[0].as_object();
        auto sealed = std::string(call.at("params").as_string());
        return json::object{{"method", call.at("method")}, {"params", *Envelope().decryptRaw(sealed)}};
    }
};

}  // namespace

// Each op is awaited, then the whole recorded call is compared. An extra or missing field fails
// the check, and so does a method name that lacks the id prefix.
TEST_F(RemoteOpsTest, ParametersOnTheWire) {
    await(io, ops::sessionAllow(socket, "s1", "req-1"));
    EXPECT_EQ(lastCall(), json::parse(R"({"method":"s1:permission","params":{"id":"req-1","approved":true}})"));
    // A deny carries mode, allowTools and decision next to approved false, while an allow sends
    // only id and approved.
    await(io, ops::sessionDeny(socket, "s1", "req-2", {"acceptEdits", std::vector<std::string>{"Bash(npm test)"}, "abort"}));
    EXPECT_EQ(lastCall(), json::parse(R"j({"method":"s1:permission","params":{"id":"req-2","approved":false,
        "mode":"acceptEdits","allowTools":["Bash(npm test)"],"decision":"abort"}})j"));
    await(io, ops::sessionAbort(socket, "s1"));
    // Only the reason field is checked; the abort always sends this fixed text.
    EXPECT_EQ(lastCall().at("params").at("reason"),
              "The user doesn't want to proceed with this tool use. The tool use was rejected (eg. if it was a file "
              "edit, the new_string was NOT written to the file). STOP what you are doing and wait for the user to "
              "tell you how to proceed.");
    await(io, ops::sessionBash(socket, "s1", {"git status", "/p", 5000}));
    EXPECT_EQ(lastCall(), json::parse(R"({"method":"s1:bash","params":{"command":"git status","cwd":"/p","timeout":5000}})"));
    // The two std::nullopt fields are left out of the params rather than sent as null.
    await(io, ops::machineSpawnNewSession(socket, {"m1", "/home/u/new", false, std::nullopt, std::nullopt}));
    EXPECT_EQ(lastCall(), json::parse(R"({"method":"m1:spawn-zelto-session","params":{"type":"spawn-in-directory",
        "directory":"/home/u/new","approvedNewDirectoryCreation":false}})"));
    await(io, ops::sessionRipgrep(socket, "s1", {"--files", "--follow"}));
    EXPECT_EQ(lastCall(), json::parse(R"({"method":"s1:ripgrep","params":{"args":["--files","--follow"]}})"));
}

// Ops whose result type can carry a failure return one for an unknown id; the rest throw. Either
// way, the message names the missing session or machine encryption.
TEST_F(RemoteOpsTest, FailuresAreConvertedOrThrown) {
    const std::string noSession = "Session encryption not found for s9";
    const std::string noMachine = "Machine encryption not found for m9";
    const auto bash = await(io, ops::sessionBash(socket, "s9", {"ls", "/", std::nullopt}));
    EXPECT_FALSE(bash.success);
    // A failed session shell command has exit code -1 and empty output. The message is copied into
    // both stdErr and error.
    EXPECT_EQ(bash.exitCode, -1);
    EXPECT_EQ(bash.stdOut, "");
    EXPECT_EQ(bash.stdErr, noSession);
    EXPECT_EQ(bash.error, noSession);
    const auto machine = await(io, ops::machineBash(socket, "m9", "ls", "/"));
    EXPECT_EQ(machine.stdErr, noMachine);
    EXPECT_FALSE(machine.error);  // the machine form has no error field
    EXPECT_EQ(await(io, ops::sessionReadFile(socket, "s9", "a")).error, noSession);
    EXPECT_EQ(await(io, ops::sessionKill(socket, "s9")).message, noSession);
    const auto spawn = await(io, ops::machineSpawnNewSession(socket, {"m9", "/x", true, "claude", std::nullopt}));
    EXPECT_EQ(spawn.type, "error");
    EXPECT_EQ(spawn.errorMessage, noMachine);
    EXPECT_EQ(await(io, ops::machineResumeSession(socket, "m9", {})).errorMessage, noMachine);
    // These ops have no failure form in their results, so they throw the same message instead.
    EXPECT_EQ(errorOf(io, [&] { return ops::sessionAllow(socket, "s9", "r"); }), noSession);
    EXPECT_EQ(errorOf(io, [&] { return ops::machineStopDaemon(socket, "m9"); }), noMachine);
    EXPECT_EQ(errorOf(io, [&] { return ops::machineUpdateMetadata(socket, "m9", {}, 1); }), noMachine);
    // A result of no known form is not a success.
    EXPECT_EQ(ops::parseSpawnSessionResult(json::parse(R"({"type":"success"})")).type, "error");
    // A bare string is a result of no known form and reads as a failed command with exit code -1.
    EXPECT_EQ(ops::parseShellCommandResult(json::parse(R"("garbage")"), true).exitCode, -1);
    // An exit code that is no whole number in safe range is no exit code (casting it would be undefined).
    for (const char* code : {"2.5", "1e300", "-1e300", "18446744073709551615"})
        EXPECT_EQ(ops::parseShellCommandResult(json::parse(std::string(R"({"exitCode":)") + code + "}"), true).exitCode, -1)
            << code;
    // A whole-valued double is accepted, so 3.0 gives exit code 3.
    EXPECT_EQ(ops::parseShellCommandResult(json::parse(R"({"exitCode":3.0})"), true).exitCode, 3);
}

// The emit function is replaced by a lambda that records each payload and answers the n-th send
// with acks[n - 1]. Running past the script makes at throw out_of_range.
TEST(MachineUpdateMetadata, VersionRule) {
    boost::asio::io_context io;
    auto envelope = std::make_shared<Envelope>();
    struct Script {
        std::vector<json::object> acks;
        std::vector<json::object> sent;
    } script;
    ops::EmitWithAck emit = [&](std::string event, json::value data) -> boost::asio::awaitable<json::value> {
        EXPECT_EQ(event, "machine-update-metadata");
        script.sent.push_back(data.as_object());
        auto ack = script.acks.at(script.sent.size() - 1);
        co_return ack;
    };
    const json::object mine{{"host", "h"}, {"displayName", "Mine"}};
    // Builds a version-mismatch ack with the given version and the server's copy of the metadata,
    // sealed with the same envelope the op uses to open it.
    const auto server = [&](std::int64_t version, json::object metadata) {
        return json::object{{"result", "version-mismatch"}, {"version", version}, {"metadata", envelope->encryptRaw(metadata)}};
    };
    // Every run starts from expected version 4 with the caller's "mine" metadata.
    auto run = [&](int maxRetries) { return ops::machineUpdateMetadata(emit, envelope, "m1", mine, 4, maxRetries); };

    // One conflict: the server's other fields are kept, only the name is the caller's.
    script.acks = {server(6, {{"host", "h"}, {"displayName", "Theirs"}, {"daemonLastKnownStatus", "running"}}),
                   {{"result", "success"}, {"version", 7}, {"metadata", envelope->encryptRaw(json::object{{"x", 1}})}}};
    // Trace: the first send expects 4 and is told version 6 with the server's copy. The op copies
    // that, sets only displayName from "mine", and resends expecting 6. The success ack then
    // returns version 7 and its metadata, opened.
    auto done = await(io, run(3));
    EXPECT_EQ(done.version, 7);
    EXPECT_EQ(done.metadata, json::parse(R"({"x":1})"));
    ASSERT_EQ(script.sent.size(), 2u);
    EXPECT_EQ(script.sent[0].at("expectedVersion"), 4);
    EXPECT_EQ(script.sent[1].at("expectedVersion"), 6);
    EXPECT_EQ(*envelope->decryptRaw(script.sent[1].at("metadata").as_string()),
              json::parse(R"({"host":"h","displayName":"Mine","daemonLastKnownStatus":"running"})"));

    auto failure = [&](int maxRetries) {
        script.sent.clear();
        return errorOf(io, [&] { return run(maxRetries); });
    };
    // Four mismatches are queued, more than three retries can use. With maxRetries 3 exactly three
    // sends happen before the retry message.
    script.acks = {server(5, {}), server(6, {}), server(7, {}), server(8, {})};
    EXPECT_EQ(failure(3), "Failed to update after 3 retries due to version conflicts");
    EXPECT_EQ(script.sent.size(), 3u);
    // With maxRetries 0 nothing is sent, and the op ends with the generic unexpected-error
    // message.
    EXPECT_EQ(failure(0), "Unexpected error in machineUpdateMetadata");
    EXPECT_TRUE(script.sent.empty());
    // A server copy that does not open is not replaced by a stub holding only the name.
    script.acks = {{{"result", "version-mismatch"}, {"version", 9}, {"metadata", "not-an-envelope"}}};
    // A server copy that does not open stops the update after one send, with the generic failure
    // message.
    EXPECT_EQ(failure(3), "Failed to update machine metadata");
    EXPECT_EQ(script.sent.size(), 1u);
    script.acks = {{{"result", "error"}, {"message", "Machine not found"}}};
    // An error ack's message is passed through as the exception text; without a message the
    // generic text is used.
    EXPECT_EQ(failure(3), "Machine not found");
    script.acks = {{{"result", "error"}}};
    EXPECT_EQ(failure(3), "Failed to update machine metadata");
}
