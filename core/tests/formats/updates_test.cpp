/*
 * Tests the update formats in two layers. The message, update-body and ephemeral schemas run
 * through the shared case table, where a violation anywhere rejects the whole input. The typed
 * decoders decodeUpdateContainer, decodeMessagesPage and decodeEphemeralUpdate turn text into
 * structs and return an empty result on malformed JSON or any container violation. A messages page
 * is the exception: it leaves out bad messages one by one. Accessors such as sessionUpdateOf,
 * newMessageOf and machineUpdateOf return empty unless the decoded kind matches, so a caller
 * checks kind through them.
 */
#include "formats/updates.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "schema_cases.hpp"

#include <limits>

using namespace quorvel::formats;
namespace json = boost::json;
using quorvel::formats::cases::check;

namespace {

// A complete valid message with every field, localId included. It serves as a schema case and is
// also embedded in a container and in a page, so its values are checked again in typed form.
const char* kMessage = R"({"id":"m1","seq":7,"localId":"l1","content":{"t":"encrypted","c":"QUJD"},)"
                       R"("createdAt":1765800000000,"updatedAt":1765800000001})";

// Wraps a body text in the outer update envelope whose id, seq and createdAt are checked in
// ContainerIsTypedForTheSyncEngine. The body is pasted in raw, so it must already be JSON object
// text.
std::string container(const std::string& body) {
    return R"({"id":"u1","seq":42,"createdAt":1765800000002,"body":)" + body + "}";
}

}  // namespace

// localId may be absent or null, and the two stay distinct in the output. content must be tagged
// encrypted and carry c, and its extra k is dropped along with the top-level z. seq must be a
// whole number the schema can hold exactly: 1.5 fails, and so does 1e300.
TEST(Updates, SessionMessageRecord) {
    check(apiMessageSchema(),
          {
              {"complete", kMessage, kMessage},
              {"localId null kept apart from absent",
               R"({"id":"m","seq":1,"localId":null,"content":{"t":"encrypted","c":"x","k":1},"createdAt":1,"updatedAt":2,"z":0})",
               R"({"id":"m","seq":1,"localId":null,"content":{"t":"encrypted","c":"x"},"createdAt":1,"updatedAt":2})"},
              {"no localId", R"({"id":"m","seq":1,"content":{"t":"encrypted","c":"x"},"createdAt":1,"updatedAt":2})",
               R"({"id":"m","seq":1,"content":{"t":"encrypted","c":"x"},"createdAt":1,"updatedAt":2})"},
              {"no seq", R"({"id":"m","content":{"t":"encrypted","c":"x"},"createdAt":1,"updatedAt":2})", nullptr},
              {"content not encrypted", R"({"id":"m","seq":1,"content":{"t":"plain","c":"x"},"createdAt":1,"updatedAt":2})",
               nullptr},
              {"content without c", R"({"id":"m","seq":1,"content":{"t":"encrypted"},"createdAt":1,"updatedAt":2})",
               nullptr},
              {"fractional seq", R"({"id":"m","seq":1.5,"content":{"t":"encrypted","c":"x"},"createdAt":1,"updatedAt":2})",
               nullptr},
              {"seq beyond exact range",
               R"({"id":"m","seq":1e300,"content":{"t":"encrypted","c":"x"},"createdAt":1,"updatedAt":2})", nullptr},
              {"localId a number", R"({"id":"m","seq":1,"localId":3,"content":{"t":"encrypted","c":"x"},"createdAt":1,"updatedAt":2})",
               nullptr},
          });
}

// Bodies that pass, each showing a presence rule. agentState's value may be null. metadata and
// agentState may themselves be null. The machine activity fields are optional. github's bio may be
// null, while its undeclared plan is dropped. new-artifact may come without body, and
// update-artifact may carry body alone.
TEST(Updates, BodiesAcceptedWithTheirPresenceRules) {
    check(apiUpdateSchema(),
          {
              {"update-session with only agentState, value null",
               R"({"t":"update-session","id":"s","agentState":{"version":3,"value":null}})",
               R"({"t":"update-session","id":"s","agentState":{"version":3,"value":null}})"},
              {"update-session with null metadata",
               R"({"t":"update-session","id":"s","metadata":null,"agentState":null})",
               R"({"t":"update-session","id":"s","metadata":null,"agentState":null})"},
              {"update-machine without activity",
               R"({"t":"update-machine","machineId":"m","daemonState":{"version":1,"value":"x"}})",
               R"({"t":"update-machine","machineId":"m","daemonState":{"version":1,"value":"x"}})"},
              {"update-machine with activity false",
               R"({"t":"update-machine","machineId":"m","active":false,"activeAt":5})",
               R"({"t":"update-machine","machineId":"m","active":false,"activeAt":5})"},
              {"new-session", R"({"t":"new-session","id":"s","createdAt":1,"updatedAt":2,"extra":[]})",
               R"({"t":"new-session","id":"s","createdAt":1,"updatedAt":2})"},
              {"delete-session", R"({"t":"delete-session","sid":"s"})", R"({"t":"delete-session","sid":"s"})"},
              {"update-account with settings value null and github",
               R"({"t":"update-account","id":"a","settings":{"value":null,"version":2},"firstName":null,)"
               R"("github":{"id":1,"login":"l","name":"n","avatar_url":"u","bio":null,"plan":"x"}})",
               R"({"t":"update-account","id":"a","settings":{"value":null,"version":2},"firstName":null,)"
               R"("github":{"id":1,"login":"l","name":"n","avatar_url":"u","bio":null}})"},
              {"new-artifact without body",
               R"({"t":"new-artifact","artifactId":"x","header":"h","headerVersion":1,"dataEncryptionKey":"k",)"
               R"("seq":1,"createdAt":1,"updatedAt":1})",
               R"({"t":"new-artifact","artifactId":"x","header":"h","headerVersion":1,"dataEncryptionKey":"k",)"
               R"("seq":1,"createdAt":1,"updatedAt":1})"},
              {"update-artifact body only", R"({"t":"update-artifact","artifactId":"x","body":{"value":"v","version":2}})",
               R"({"t":"update-artifact","artifactId":"x","body":{"value":"v","version":2}})"},
              {"delete-artifact", R"({"t":"delete-artifact","artifactId":"x"})", R"({"t":"delete-artifact","artifactId":"x"})"},
              {"relationship-updated with profile",
               R"({"t":"relationship-updated","fromUserId":"a","toUserId":"b","status":"friend","action":"updated",)"
               R"("timestamp":1,"toUser":{"id":"b","firstName":"B","lastName":null,"avatar":null,"username":"bb",)"
               R"("bio":null,"status":"friend"}})",
               R"({"t":"relationship-updated","fromUserId":"a","toUserId":"b","status":"friend","action":"updated",)"
               R"("timestamp":1,"toUser":{"id":"b","firstName":"B","lastName":null,"avatar":null,"username":"bb",)"
               R"("bio":null,"status":"friend"}})"},
              {"new-feed-post", R"({"t":"new-feed-post","id":"p","body":{"kind":"text","text":"hi"},"cursor":"0-12",)"
                                R"("createdAt":1,"repeatKey":null})",
               R"({"t":"new-feed-post","id":"p","body":{"kind":"text","text":"hi"},"cursor":"0-12","createdAt":1,"repeatKey":null})"},
              {"kv-batch-update", R"({"t":"kv-batch-update","changes":[{"key":"k","value":null,"version":1}]})",
               R"({"t":"kv-batch-update","changes":[{"key":"k","value":null,"version":1}]})"},
          });
}

// Each rejected body shows a rule the accepted ones skirt. metadata's value may not be null
// although agentState's may. active is optional but not nullable. github's bio must be present
// even though it may be null, and email may only be absent. An avatar needs thumbhash.
// new-artifact's body may be absent but not null. A feed post needs repeatKey even though it may
// be null.
TEST(Updates, BodiesRejectedWhole) {
    // Depth does not soften the verdict: one incomplete kv change, a profile missing lastName, or
    // a nested message lacking seq rejects the entire update.
    check(apiUpdateSchema(),
          {
              {"unknown t", R"({"t":"new-thing","id":"s"})", nullptr},
              {"no t", R"({"id":"s"})", nullptr},
              {"metadata value null (only agentState may be)",
               R"({"t":"update-session","id":"s","metadata":{"version":1,"value":null}})", nullptr},
              {"versioned without version", R"({"t":"update-session","id":"s","agentState":{"value":"x"}})", nullptr},
              {"active null (optional, not nullish)", R"({"t":"update-machine","machineId":"m","active":null})", nullptr},
              {"github bio absent (must be present)",
               R"({"t":"update-account","id":"a","github":{"id":1,"login":"l","name":"n","avatar_url":"u"}})", nullptr},
              {"github email null", R"({"t":"update-account","id":"a","github":{"id":1,"login":"l","name":"n",)"
                                    R"("avatar_url":"u","bio":null,"email":null}})",
               nullptr},
              {"avatar missing thumbhash",
               R"({"t":"update-account","id":"a","avatar":{"width":1,"height":1,"path":"p","url":"u"}})", nullptr},
              {"new-artifact body null", R"({"t":"new-artifact","artifactId":"x","header":"h","headerVersion":1,)"
                                         R"("body":null,"dataEncryptionKey":"k","seq":1,"createdAt":1,"updatedAt":1})",
               nullptr},
              {"relationship status outside the list",
               R"({"t":"relationship-updated","fromUserId":"a","toUserId":"b","status":"blocked","action":"updated","timestamp":1})",
               nullptr},
              {"profile lastName absent",
               R"({"t":"relationship-updated","fromUserId":"a","toUserId":"b","status":"none","action":"deleted",)"
               R"("timestamp":1,"fromUser":{"id":"a","firstName":"A","avatar":null,"username":"a","bio":null,"status":"none"}})",
               nullptr},
              {"feed body of unknown kind",
               R"({"t":"new-feed-post","id":"p","body":{"kind":"poll"},"cursor":"0-1","createdAt":1,"repeatKey":null})",
               nullptr},
              {"feed post without repeatKey",
               R"({"t":"new-feed-post","id":"p","body":{"kind":"friend_request","uid":"u"},"cursor":"0-1","createdAt":1})",
               nullptr},
              {"kv change deep violation", R"({"t":"kv-batch-update","changes":[{"key":"k","value":"v","version":1},)"
                                           R"({"key":"j","version":1}]})",
               nullptr},
              {"new-message whose message lacks seq",
               R"({"t":"new-message","sid":"s","message":{"id":"m","content":{"t":"encrypted","c":"x"},"createdAt":1,"updatedAt":1}})",
               nullptr},
          });
}

// The container's id, seq and createdAt come from the envelope built by container, and kind maps
// back to the wire text through toString.
TEST(Updates, ContainerIsTypedForTheSyncEngine) {
    const std::string text = container(std::string(R"({"t":"new-message","sid":"s1","message":)") + kMessage + "}");
    auto update = decodeUpdateContainer(text);
    ASSERT_TRUE(update);
    EXPECT_EQ(update->id, "u1");
    EXPECT_EQ(update->seq, 42);
    EXPECT_EQ(update->createdAt, 1765800000002);
    EXPECT_EQ(update->kind, UpdateKind::NewMessage);
    EXPECT_EQ(toString(update->kind), "new-message");
    // The accessor checks kind, so asking a new-message update for its session part gives nothing.
    EXPECT_FALSE(sessionUpdateOf(*update));

    // newMessageOf gives the added message in two layers. The inner message holds id, seq,
    // localId, content and createdAt, while updatedAt sits on the outer one.
    auto added = newMessageOf(*update);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->sid, "s1");
    EXPECT_EQ(added->message.message.id, "m1");
    EXPECT_EQ(added->message.message.seq, 7);
    EXPECT_EQ(added->message.message.localId, "l1");
    EXPECT_EQ(added->message.message.content, json::parse(R"({"t":"encrypted","c":"QUJD"})"));
    EXPECT_EQ(added->message.message.createdAt, 1765800000000);
    EXPECT_EQ(added->message.updatedAt, 1765800000001);

    // agentState with value null decodes to a present agentState whose value is empty, while the
    // absent metadata is empty itself.
    auto session = decodeUpdateContainer(container(R"({"t":"update-session","id":"s","agentState":{"version":3,"value":null}})"));
    ASSERT_TRUE(session);
    auto su = sessionUpdateOf(*session);
    ASSERT_TRUE(su);
    EXPECT_FALSE(su->metadata);
    ASSERT_TRUE(su->agentState);
    EXPECT_EQ(su->agentState->version, 3);
    EXPECT_FALSE(su->agentState->value);

    // A machine update with active false and metadata, but no activeAt or daemonState.
    auto machine = decodeUpdateContainer(container(R"({"t":"update-machine","machineId":"m","active":false,"metadata":{"version":2,"value":"v"}})"));
    ASSERT_TRUE(machine);
    auto mu = machineUpdateOf(*machine);
    ASSERT_TRUE(mu);
    // active keeps false as a present value, distinct from absent.
    EXPECT_EQ(mu->active, std::optional<bool>(false));  // false, not absent
    EXPECT_FALSE(mu->activeAt);
    EXPECT_EQ(mu->metadata->value, "v");
    EXPECT_FALSE(mu->daemonState);
}

// A fetched page: messages that fail their schema are left out one by one, and
// what is kept carries only the declared content fields.
TEST(Updates, MessagesPageKeepsEachValidMessage) {
    // The page holds three messages: kMessage, one with fractional seq, and one with null localId
    // plus undeclared fields inside content and at its top level. The page-level extra is ignored.
    const std::string text = std::string(R"({"hasMore":true,"extra":1,"messages":[)") + kMessage +
                             R"(,{"id":"bad","seq":1.5,"content":{"t":"encrypted","c":"x"},"createdAt":1,"updatedAt":1},)"
                             R"({"id":"m2","seq":8,"localId":null,"content":{"c":"RA==","k":[1],"t":"encrypted"},"createdAt":2,"updatedAt":3,"z":0}]})";
    auto page = decodeMessagesPage(text);
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->hasMore);
    // The fractional-seq message is left out by itself, so the other two remain in order.
    ASSERT_EQ(page->messages.size(), 2u);
    EXPECT_EQ(page->messages[0].id, "m1");
    EXPECT_EQ(page->messages[0].localId, "l1");
    EXPECT_EQ(page->messages[0].content, json::parse(R"({"t":"encrypted","c":"QUJD"})"));
    EXPECT_EQ(page->messages[1].id, "m2");
    EXPECT_EQ(page->messages[1].seq, 8);
    EXPECT_FALSE(page->messages[1].localId);
    // Content keeps only its declared t and c, and the k array is dropped.
    EXPECT_EQ(page->messages[1].content, json::parse(R"({"t":"encrypted","c":"RA=="})"));
    EXPECT_EQ(page->messages[1].createdAt, 2);

    // A missing hasMore reads as false.
    EXPECT_FALSE(decodeMessagesPage(R"({"messages":[]})")->hasMore);
    // messages as an object, a top-level array, no messages array, and unparsable text each yield
    // no page.
    for (const char* notAPage : {R"({"messages":{}})", R"([])", R"({"hasMore":false})", "{"})
        EXPECT_FALSE(decodeMessagesPage(notAPage)) << notAPage;
}

TEST(Updates, ContainerViolationsDropTheWholeUpdate) {
    // Each text loses the whole update: an unknown body kind, a body missing sid, no createdAt,
    // seq as a string, seq negative and fractional, a non-object, truncated JSON, and the empty
    // string.
    for (const std::string& text : {
             container(R"({"t":"unknown"})"),
             container(R"({"t":"delete-session"})"),
             std::string(R"({"id":"u","seq":1,"body":{"t":"delete-session","sid":"s"}})"),  // no createdAt
             std::string(R"({"id":"u","seq":"1","createdAt":1,"body":{"t":"delete-session","sid":"s"}})"),
             std::string(R"({"id":"u","seq":-0.5,"createdAt":1,"body":{"t":"delete-session","sid":"s"}})"),
             std::string(R"([1,2])"),
             std::string(R"({"id":"u","seq":1,)"),  // malformed JSON
             std::string(""),
         }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(decodeUpdateContainer(text));
    }
    // A server time far out of range is clamped, not overflowed.
    auto wild = decodeUpdateContainer(R"({"id":"u","seq":1,"createdAt":1e300,"body":{"t":"delete-session","sid":"s"}})");
    ASSERT_TRUE(wild);
    // 1e300 saturates to the largest int64 value.
    EXPECT_EQ(wild->createdAt, std::numeric_limits<std::int64_t>::max());
}

// Ephemeral events are keyed by type rather than t. activity needs thinking present and non-null.
// usage needs all five token counts. An unknown type is rejected.
TEST(Updates, EphemeralEvents) {
    check(apiEphemeralUpdateSchema(),
          {
              {"activity", R"({"type":"activity","id":"s","active":true,"activeAt":5,"thinking":false,"x":1})",
               R"({"type":"activity","id":"s","active":true,"activeAt":5,"thinking":false})"},
              {"activity without thinking", R"({"type":"activity","id":"s","active":true,"activeAt":5})", nullptr},
              {"activity thinking null", R"({"type":"activity","id":"s","active":true,"activeAt":5,"thinking":null})",
               nullptr},
              {"usage", R"({"type":"usage","id":"s","key":"k","timestamp":1,"tokens":{"total":3,"input":1,"output":2,)"
                        R"("cache_creation":0,"cache_read":0},"cost":{"total":0.5,"input":0.2,"output":0.3}})",
               R"({"type":"usage","id":"s","key":"k","timestamp":1,"tokens":{"total":3,"input":1,"output":2,)"
               R"("cache_creation":0,"cache_read":0},"cost":{"total":0.5,"input":0.2,"output":0.3}})"},
              {"usage tokens incomplete", R"({"type":"usage","id":"s","key":"k","timestamp":1,"tokens":{"total":3},)"
                                          R"("cost":{"total":0.5,"input":0.2,"output":0.3}})",
               nullptr},
              {"machine-activity", R"({"type":"machine-activity","id":"m","active":false,"activeAt":9})",
               R"({"type":"machine-activity","id":"m","active":false,"activeAt":9})"},
              {"unknown type", R"({"type":"typing","id":"s"})", nullptr},
          });

    // decodeEphemeralUpdate yields an optional variant; get_if picks the ActivityEvent
    // alternative, and the assertion fails on any other.
    auto activity = decodeEphemeralUpdate(R"({"type":"activity","id":"s","active":true,"activeAt":5,"thinking":true})");
    ASSERT_TRUE(activity);
    const auto* a = std::get_if<ActivityEvent>(&*activity);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->id, "s");
    EXPECT_TRUE(a->active);
    EXPECT_EQ(a->activeAt, 5);
    EXPECT_TRUE(a->thinking);

    auto machine = decodeEphemeralUpdate(R"({"type":"machine-activity","id":"m","active":false,"activeAt":9})");
    ASSERT_TRUE(machine);
    ASSERT_TRUE(std::holds_alternative<MachineActivityEvent>(*machine));
    EXPECT_FALSE(std::get<MachineActivityEvent>(*machine).active);
    // Unparsable text yields no event.
    EXPECT_FALSE(decodeEphemeralUpdate("{not json"));
}
