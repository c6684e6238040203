/*
 * Tests the record schemas for session metadata, agent state and machine metadata through the
 * shared case table, where each input is either cleaned of undeclared fields or rejected whole.
 * The daemon state view is tested on its own, because it never rejects and only shows fields that
 * are present with the right type and a truthy value. The last test builds an Encryption root with
 * recordPayloadValidator, so the same schemas run on every session and machine decrypt. A rejected
 * metadata record then decrypts to an empty result, a rejected agent state decrypts to an empty
 * object, and daemon state passes through unchecked.
 */
#include "crypto/encryption.hpp"
#include "formats/records.hpp"
#include "messages/agent_state.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "../crypto_test_support.hpp"
#include "schema_cases.hpp"

using namespace quorvel::formats;
namespace json = boost::json;
using quorvel::formats::cases::check;

TEST(Records, Metadata) {
    // Only path and host are required. Undeclared fields are dropped at the top level and inside
    // summary, while sandbox keeps any shape, extra x included. Nullable fields such as flavor and
    // sandbox accept null. Optional-only fields such as version do not, so a null version drops
    // the whole record. A single bad entry, such as the second model without value or a number in
    // tools, also rejects everything.
    check(metadataSchema(),
          {
              {"minimal", R"({"path":"/p","host":"h"})", R"({"path":"/p","host":"h"})"},
              {"unknown field dropped", R"({"path":"/p","host":"h","newerToolField":{"a":1}})", R"({"path":"/p","host":"h"})"},
              {"nullable fields take null, false kept",
               R"({"path":"/p","host":"h","flavor":null,"sandbox":null,"dangerouslySkipPermissions":false})",
               R"({"path":"/p","host":"h","flavor":null,"sandbox":null,"dangerouslySkipPermissions":false})"},
              {"sandbox of any shape", R"({"path":"/p","host":"h","sandbox":{"enabled":true,"networkMode":"off","x":[1]}})",
               R"({"path":"/p","host":"h","sandbox":{"enabled":true,"networkMode":"off","x":[1]}})"},
              {"full",
               R"({"path":"/p","host":"h","version":"0.11.2","summary":{"text":"t","updatedAt":1,"x":0},"tools":["Bash"],)"
               R"("slashCommands":[],"hostPid":12,"startedFromDaemon":true,"lifecycleState":"archived",)"
               R"("models":[{"code":"m","value":"M","description":null}],"currentModelCode":"m",)"
               R"("operatingModes":[{"code":"o","value":"O"}],"thoughtLevels":[]})",
               R"({"path":"/p","host":"h","version":"0.11.2","summary":{"text":"t","updatedAt":1},"tools":["Bash"],)"
               R"("slashCommands":[],"hostPid":12,"startedFromDaemon":true,"lifecycleState":"archived",)"
               R"("models":[{"code":"m","value":"M","description":null}],"currentModelCode":"m",)"
               R"("operatingModes":[{"code":"o","value":"O"}],"thoughtLevels":[]})"},
              {"no path", R"({"host":"h"})", nullptr},
              {"no host", R"({"path":"/p"})", nullptr},
              {"optional version null", R"({"path":"/p","host":"h","version":null})", nullptr},
              {"summary without updatedAt", R"({"path":"/p","host":"h","summary":{"text":"t"}})", nullptr},
              {"option entry without value", R"({"path":"/p","host":"h","models":[{"code":"m","value":"M"},{"code":"n"}]})",
               nullptr},
              {"tools with a number", R"({"path":"/p","host":"h","tools":["a",1]})", nullptr},
              {"flavor of wrong type", R"({"path":"/p","host":"h","flavor":1})", nullptr},
              {"not an object", R"(["/p","h"])", nullptr},
          });
}

TEST(Records, AgentState) {
    // All three top-level fields are optional and nullable, so {} passes unchanged. Inside
    // completed requests undeclared keys such as x are dropped, while arguments are kept as given.
    // One bad entry rejects the whole state: in the status case entry a is valid but b's status
    // pending is not.
    check(agentStateSchema(),
          {
              {"empty", R"({})", R"({})"},
              {"nulls kept, extras dropped",
               R"({"controlledByUser":null,"requests":null,"completedRequests":null,"extra":1})",
               R"({"controlledByUser":null,"requests":null,"completedRequests":null})"},
              {"pending and completed",
               R"({"controlledByUser":false,"requests":{"t1":{"tool":"Bash","arguments":{"command":"ls"},"createdAt":1}},)"
               R"("completedRequests":{"t0":{"tool":"Edit","status":"denied","reason":"no","completedAt":null,)"
               R"j("decision":"abort","allowedTools":["Bash(ls)"],"mode":null,"x":1}}})j",
               R"({"controlledByUser":false,"requests":{"t1":{"tool":"Bash","arguments":{"command":"ls"},"createdAt":1}},)"
               R"("completedRequests":{"t0":{"tool":"Edit","status":"denied","reason":"no","completedAt":null,)"
               R"j("decision":"abort","allowedTools":["Bash(ls)"],"mode":null}}})j"},
              {"completed status outside the three",
               R"({"requests":{},"completedRequests":{"a":{"tool":"x","status":"approved"},"b":{"tool":"x","status":"pending"}}})",
               nullptr},
              {"decision outside the list", R"({"completedRequests":{"a":{"tool":"x","status":"approved","decision":"maybe"}}})",
               nullptr},
              {"pending without tool", R"({"requests":{"a":{"arguments":{}}}})", nullptr},
              {"controlledByUser as text", R"({"controlledByUser":"yes"})", nullptr},
          });
}

TEST(Records, MachineMetadata) {
    // base holds the five required fields and leaves the object open, so each variant appends its
    // own tail; appending "}" alone gives the minimal record.
    const char* base = R"({"host":"h","platform":"linux","zeltoCliVersion":"1.0.0","zeltoHomeDir":"/z","homeDir":"/home/u")";
    // Each built text is stored in a named std::string, so the c_str pointers handed to check stay
    // valid for the whole call.
    auto with = [&](const char* rest) { return std::string(base) + rest; };
    const std::string minimal = with("}");
    const std::string full = with(R"(,"displayName":"Box","daemonLastKnownStatus":"shutting-down","daemonLastKnownPid":7,)"
                                  R"("shutdownSource":"os-signal","arch":"x64"})");
    // cpuCount is undeclared, so this input's expected output is the minimal record.
    const std::string extra = with(R"(,"cpuCount":8})");
    // stopped is outside the allowed daemon statuses, while shutting-down in full is inside them.
    const std::string badStatus = with(R"(,"daemonLastKnownStatus":"stopped"})");
    // displayName may be absent but not null, so this input rejects the record.
    const std::string nullName = with(R"(,"displayName":null})");
    check(machineMetadataSchema(),
          {
              {"minimal", minimal.c_str(), minimal.c_str()},
              {"full", full.c_str(), full.c_str()},
              {"unknown field dropped", extra.c_str(), minimal.c_str()},
              {"missing zeltoCliVersion", R"({"host":"h","platform":"linux","zeltoHomeDir":"/z","homeDir":"/home/u"})", nullptr},
              {"status outside the list", badStatus.c_str(), nullptr},
              {"optional displayName null", nullName.c_str(), nullptr},
          });
}

// daemonStateView validates nothing. It reads each field only when it has the expected type and a
// truthy value, and leaves the rest empty. For the odd inputs below (null, array, string, empty
// object) every field therefore stays empty rather than failing.
TEST(Records, DaemonStateIsShownOnlyWherePresentAndTruthy) {
    auto view = daemonStateView(json::parse(R"({"pid":41,"httpPort":0,"startTime":"soon","startedWithCliVersion":"1.2.3","x":[1]})"));
    EXPECT_EQ(view.pid, 41);
    EXPECT_FALSE(view.httpPort);   // 0 is false-like
    EXPECT_FALSE(view.startTime);  // wrong type is simply not shown
    EXPECT_EQ(view.startedWithCliVersion, "1.2.3");
    for (const char* odd : {"null", "[]", "\"text\"", "{}"}) {
        auto v = daemonStateView(json::parse(odd));
        EXPECT_FALSE(v.pid || v.httpPort || v.startTime || v.startedWithCliVersion) << odd;
    }
}

// The validator at the decryption seam: what the store receives after opening
// real envelopes.
TEST(Records, DecryptionSeamUsesTheRecordSchemas) {
    using namespace quorvel::crypto;
    // The root key and each session and machine key come from keyOf with different seeds. The
    // validator passed to create is applied by each decrypt below after the envelope is opened.
    Encryption root = Encryption::create(quorvel::crypto::testing::keyOf(0), recordPayloadValidator());
    root.initializeSessions({{"s", quorvel::crypto::testing::keyOf(100)}});
    root.initializeMachines({{"m", quorvel::crypto::testing::keyOf(101)}});
    // The ids looked up here are the ones registered just above.
    auto& s = *root.getSessionEncryption("s");
    auto& m = *root.getMachineEncryption("m");

    // The round trip drops the undeclared future field, the same cleaning as the Metadata table.
    EXPECT_EQ(s.decryptMetadata(1, s.encryptMetadata(json::parse(R"({"path":"/p","host":"h","future":1})"))),
              json::parse(R"({"path":"/p","host":"h"})"));
    // A null optional version rejects the record, so the decrypt yields an empty result instead of
    // a partial one.
    EXPECT_FALSE(s.decryptMetadata(2, s.encryptMetadata(json::parse(R"({"path":"/p","host":"h","version":null})"))));

    // The status "?" is invalid, so the whole state is rejected, including the valid
    // controlledByUser.
    const json::value invalidState = json::parse(R"({"controlledByUser":true,"completedRequests":{"a":{"tool":"x","status":"?"}}})");
    // Unlike metadata, a rejected agent state decrypts to an empty object rather than an empty
    // result.
    EXPECT_EQ(s.decryptAgentState(1, s.encryptAgentState(invalidState)), json::object{});
    // With no ciphertext the decrypt yields a value that parseAgentState turns into the defaults
    // checked below.
    auto typed = quorvel::messages::parseAgentState(s.decryptAgentState(1, std::nullopt));
    EXPECT_FALSE(typed.controlledByUser);  // {}: not controlled by the user, no requests
    EXPECT_TRUE(typed.requests.empty());
    // false is kept and the undeclared x is dropped.
    EXPECT_EQ(s.decryptAgentState(2, s.encryptAgentState(json::parse(R"({"controlledByUser":false,"x":1})"))),
              json::parse(R"({"controlledByUser":false})"));

    // Machine metadata lacking zeltoCliVersion, zeltoHomeDir and homeDir is rejected whole.
    EXPECT_FALSE(m.decryptMetadata(1, m.encryptMetadata(json::parse(R"({"host":"h","platform":"linux"})"))));
    // The undeclared k is dropped and the five required fields are kept.
    EXPECT_EQ(m.decryptMetadata(2, m.encryptMetadata(json::parse(
                                       R"({"host":"h","platform":"p","zeltoCliVersion":"1","zeltoHomeDir":"/z","homeDir":"/h","k":0})"))),
              json::parse(R"({"host":"h","platform":"p","zeltoCliVersion":"1","zeltoHomeDir":"/z","homeDir":"/h"})"));
    // Daemon state is kept whatever its shape.
    EXPECT_EQ(m.decryptDaemonState(1, m.encryptDaemonState(json::parse("[1,\"x\"]"))), json::parse("[1,\"x\"]"));
}
