/*
 * Tests the bridge that serves client requests on top of CoreApp: request and reply dispatch,
 * errors for bad input, parameter checks against the declared protocol, the external-link filter,
 * whole-number parsing, and agreement between the protocol declaration and the core's defaults.
 * Most tests build a Harness, which runs a CoreApp on its own io_context with a temporary data
 * directory and a fake credential store. The Harness connects one client that collects published
 * events. Its call method sends one request and runs the io_context until no work is left, then
 * returns the parsed reply.
 */
#include "app/core_app.hpp"
#include "bridge/bridge.hpp"
#include "bridge/params.hpp"
#include "settings/local_settings.hpp"
#include "settings/profile.hpp"
#include "settings/settings.hpp"
#include "temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace json = boost::json;
using namespace quorvel;

namespace {

// Member order matters: the initializer of core reads io, opened and dir, and client reads core.
// Members are built in declaration order, so moving any of them below its user would leave it
// unconstructed when it is used.
struct Harness {
    boost::asio::io_context io;
    // Collects every URL that the host was asked to open, so a test can prove that a refused link
    // never reached it.
    std::vector<std::string> opened;
    test::TempDir dir;
    app::CoreApp core{io.get_executor(), app::HostInfo{"desktop", [this](const std::string& u) { opened.push_back(u); }},
                      {dir.path(), std::make_shared<auth::FakeCredentialStore>()}};
    std::vector<json::value> events;
    // Each published event arrives as a JSON string and is parsed here, so tests can compare
    // fields such as "event" directly.
    bridge::ClientId client = core.bridge().connect([this](std::string e) { events.push_back(json::parse(e)); });

    // The reply callback only fills the optional. If the handler never answers, the expectation
    // fails and a null value is returned, so the caller's at() throws instead of reading garbage.
    json::value call(std::string request) {
        std::optional<std::string> reply;
        core.bridge().handle(client, std::move(request), [&](std::string r) { reply = std::move(r); });
        // run() returns once all queued work, including handler coroutines, has finished. The
        // io_context is then stopped, and restart() lets the next call run it again.
        io.run();
        io.restart();
        EXPECT_TRUE(reply.has_value());
        return reply ? json::parse(*reply) : json::value();
    }
};

}  // namespace

TEST(Bridge, EveryDeclaredMethodIsServedAndNothingElse) {
    Harness h;
    std::set<std::string> declared;
    // The key set of the declaration's "methods" object must equal the registered set exactly, so
    // an extra handler fails this test as surely as a missing one.
    for (auto& [name, spec] : bridge::protocol().at("methods").as_object()) declared.insert(std::string(name));
    EXPECT_EQ(h.core.bridge().registeredMethods(), declared);
}

TEST(Bridge, HelloAndPingRoundTrip) {
    Harness h;
    auto hello = h.call(R"({"id":1,"method":"hello","params":{}})");
    EXPECT_EQ(hello.at("id"), 1);
    EXPECT_EQ(hello.at("result").at("product"), "Quorvel");
    EXPECT_EQ(hello.at("result").at("host"), "desktop");

    h.events.clear();  // start-up may have logged developer lines
    auto pong = h.call(R"({"id":"x","method":"app.ping","params":{"payload":{"n":[1,2]}}})");
    EXPECT_EQ(pong.at("id"), "x");
    EXPECT_EQ(pong.at("result").at("payload"), json::parse(R"({"n":[1,2]})"));
    // app.ping both replies and publishes exactly one app.pong event. Clearing the events first
    // makes the count exact.
    ASSERT_EQ(h.events.size(), 1u);
    EXPECT_EQ(h.events[0].at("event"), "app.pong");
}

TEST(Bridge, MalformedRequestsGetErrorsNotCrashes) {
    struct Case { const char* request; const char* message; };
    const Case cases[] = {
        {"not json", "Malformed bridge request"},
        {"[1,2]", "Malformed bridge request"},
        {R"({"method":"hello"})", "Bridge request without id"},
        {R"({"id":{},"method":"hello"})", "Bridge request without id"},
        {R"({"id":3})", "Bridge request without method"},
        {R"({"id":4,"method":"nope"})", "Unknown bridge method: nope"},
        {R"j({"id":5,"method":"app.openExternal","params":{"url":"javascript:alert(1)"}})j",
         "Only http, https and mailto links can be opened"},
    };
    Harness h;
    for (const auto& c : cases) {
        // Every case must produce a reply with error.message, even input that is not JSON or is a
        // JSON array, so the harness never sees a missing reply.
        auto reply = h.call(c.request);
        EXPECT_EQ(reply.at("error").at("message"), c.message) << c.request;
    }
    // The javascript: case was refused before the host opener ran, so no URL was recorded.
    EXPECT_TRUE(h.opened.empty());
}

TEST(Bridge, ExternalLinksAllowOnlyWebAndMail) {
    struct Case { const char* url; bool allowed; };
    const Case cases[] = {
        {"https://example.com/a?b=c", true}, {"HTTP://example.com", true}, {"mailto:a@b.c", true},
        {"file:///etc/passwd", false},       {"javascript:alert(1)", false}, {"quorvel://terminal?x", false},
        {"https://", false},                 {"/relative", false},           {"", false},
        {"data:text/html,<b>x</b>", false},
        {"https://github.com/owner/repo#readme", true}, {"mailto:a@b.c#x", true},
        {"javascript:alert(1)#x", false},     {"file:///etc/passwd#x", false}, {"quorvel-app://app/#x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(app::isExternalLinkAllowed(c.url), c.allowed) << c.url;
}

TEST(Bridge, UndeclaredNamesAreRefusedAtRegistration) {
    boost::asio::io_context io;
    bridge::Bridge b(io.get_executor());
    // Names are checked against the declaration when a handler is registered or an event is
    // published. An undeclared name throws logic_error then, rather than failing later on a call.
    EXPECT_THROW(b.on("not.declared", [](bridge::Call&) -> boost::asio::awaitable<json::value> { co_return nullptr; }),
                 std::logic_error);
    EXPECT_THROW(b.publish("not.declared", nullptr), std::logic_error);
}

TEST(Bridge, ParamsAreCheckedAgainstTheDeclarationBeforeAnyHandler) {
    struct Case { const char* method; const char* params; const char* message; };
    const Case cases[] = {
        {"tempText.store", "[1]", "Invalid parameters: must be an object"},
        {"tempText.store", "{}", "Invalid parameters: text is missing"},
        {"tempText.store", R"({"text":5})", "Invalid parameters: text must be a string"},
        {"messages.subscribe", R"({"sessionId":""})", "Invalid parameters: sessionId must not be empty"},
        {"app.visibility", R"({"state":"asleep"})", R"(Invalid parameters: state must be one of "active", "background")"},
        {"session.ripgrep", R"({"sessionId":"s","args":["--files",1]})", "Invalid parameters: args[1] must be a string"},
        {"session.bash", R"({"sessionId":"s","command":"ls","cwd":"/","timeout":-5})",
         "Invalid parameters: timeout must be at least 0"},
        {"server.set", R"({"url":7})", "Invalid parameters: url must be a string or null"},
        {"localSettings.apply", R"({"delta":{"themePreference":"pink"}})",
         R"(Invalid parameters: delta.themePreference must be one of "light", "dark", "adaptive")"},
        {"settings.apply", R"({"delta":{"profiles":[{"id":"p"}]}})", "Invalid parameters: delta.profiles[0].name is missing"},
        // A 64-bit field: anything a double cannot hold exactly as a whole number is refused, never converted.
        {"machine.updateMetadata", R"({"machineId":"m","metadata":{},"expectedVersion":1e300})",
         "Invalid parameters: expectedVersion must be a whole number within ±(2^53-1)"},
        {"machine.updateMetadata", R"({"machineId":"m","metadata":{},"expectedVersion":9007199254740992})",
         "Invalid parameters: expectedVersion must be a whole number within ±(2^53-1)"},
        {"machine.updateMetadata", R"({"machineId":"m","metadata":{},"expectedVersion":2.5})",
         "Invalid parameters: expectedVersion must be a whole number within ±(2^53-1)"},
        {"machine.updateMetadata", R"({"machineId":"m","metadata":[],"expectedVersion":1})",
         "Invalid parameters: metadata must be an object"},
        {"git.searchFiles", R"({"sessionId":"s","limit":-1e300})",
         "Invalid parameters: limit must be a whole number within ±(2^53-1)"},
        {"machine.spawnNewSession", R"({"machineId":"m","directory":"/x","environmentVariables":{"A":1}})",
         "Invalid parameters: environmentVariables.A must be a string"},
    };
    Harness h;
    for (const auto& c : cases) {
        // Builds, for example, {"id":1,"method":"tempText.store","params":[1]}, so the params text
        // is inserted exactly as written in the case.
        auto reply = h.call(std::string(R"({"id":1,"method":")") + c.method + R"(","params":)" + c.params + "}");
        ASSERT_TRUE(reply.as_object().contains("error")) << c.method << " " << c.params;
        EXPECT_EQ(reply.at("error").at("message"), c.message) << c.method << " " << c.params;
        // Every validation failure is marked as not meant for the user.
        EXPECT_EQ(reply.at("error").at("user"), false);
    }
    // Absent params are an empty object; optional and nullable fields may be left out or null.
    EXPECT_TRUE(h.call(R"({"id":2,"method":"devlog.get"})").as_object().contains("result"));
    EXPECT_TRUE(h.call(R"({"id":3,"method":"app.ping","params":{}})").as_object().contains("result"));
    EXPECT_TRUE(h.call(R"({"id":4,"method":"server.set","params":{"url":null}})").as_object().contains("result"));
    // The unknown key "extra" inside delta is accepted, while the declared debugMode is applied
    // and echoed back in the result.
    auto partial = h.call(R"({"id":5,"method":"localSettings.apply","params":{"delta":{"debugMode":true,"extra":[1]}}})");
    EXPECT_EQ(partial.at("result").at("localSettings").at("debugMode"), true);
}

TEST(Bridge, SafeIntegersAcceptEveryWholeFormAndNothingElse) {
    struct Case { const char* json; std::optional<std::int64_t> expected; };
    const Case cases[] = {
        {"0", 0}, {"-3", -3}, {"1.0", 1}, {"1e3", 1000}, {"9007199254740991", bridge::kMaxSafeInteger},
        {"-9007199254740991", -bridge::kMaxSafeInteger}, {"4096.0", 4096},
        {"9007199254740992", std::nullopt}, {"-9007199254740992", std::nullopt}, {"18446744073709551615", std::nullopt},
        {"-9223372036854775808", std::nullopt}, {"1e300", std::nullopt}, {"-1e300", std::nullopt}, {"0.5", std::nullopt},
        {"\"1\"", std::nullopt}, {"true", std::nullopt}, {"null", std::nullopt},
    };
    // 9007199254740991 is 2^53-1 and is accepted; one more is refused. Whole forms such as "1.0"
    // and "1e3" pass, while fractions, huge exponents, strings, booleans and null all give
    // nullopt.
    for (const auto& c : cases) EXPECT_EQ(bridge::safeInteger(json::parse(c.json)), c.expected) << c.json;
}

namespace {
// Walks a schema and resolves every $ref, so a misspelt definition fails here rather than on some call.
void expectResolvable(const json::value& schema, const json::object& definitions, const std::string& where) {
    // Arrays are walked item by item, because schema lists such as alternatives hold sub-schemas.
    if (schema.is_array()) {
        for (const auto& item : schema.as_array()) expectResolvable(item, definitions, where);
        return;
    }
    if (!schema.is_object()) return;
    for (const auto& [key, value] : schema.as_object()) {
        if (key == "$ref") {
            // substr(14) drops the 14-character prefix "#/definitions/", so
            // "#/definitions/Profile" is looked up as "Profile".
            std::string_view ref = value.as_string();
            EXPECT_TRUE(ref.starts_with("#/definitions/") && definitions.contains(ref.substr(14))) << where << ": " << ref;
        } else if (key != "default" && key != "enum") {
            expectResolvable(value, definitions, where);
        }
    }
}
}  // namespace

TEST(Bridge, TheDeclarationIsWellFormed) {
    const auto& protocol = bridge::protocol();
    const auto& definitions = protocol.at("definitions").as_object();
    for (const char* part : {"methods", "events", "definitions"})
        for (const auto& [name, spec] : protocol.at(part).as_object()) expectResolvable(spec, definitions, name);
    for (const auto& [name, spec] : protocol.at("methods").as_object()) {
        ASSERT_TRUE(spec.as_object().contains("params")) << name;
        ASSERT_TRUE(spec.as_object().contains("result")) << name;
        // Every method's params accept an object, and only an object.
        EXPECT_TRUE(bridge::checkParams(json::array{}, spec.at("params"), definitions).has_value()) << name;
    }
}

TEST(Bridge, CoreDefaultsAgreeWithTheDeclaredDefaults) {
    const auto& definitions = bridge::protocol().at("definitions").as_object();
    // Checks both directions: every declared property carries a default equal to the core's value
    // and valid under its own schema, and the core holds no field the declaration lacks.
    auto expectSame = [&](const char* name, const json::object& defaults) {
        const auto& properties = definitions.at(name).at("properties").as_object();
        for (const auto& [field, schema] : properties) {
            ASSERT_TRUE(schema.as_object().contains("default")) << name << "." << field;
            ASSERT_TRUE(defaults.contains(field)) << name << "." << field << " has no default in the core";
            EXPECT_EQ(defaults.at(field), schema.at("default")) << name << "." << field;
            // No error here means the default passes the schema it is declared under.
            EXPECT_FALSE(bridge::checkParams(defaults.at(field), schema, definitions)) << name << "." << field;
        }
        for (const auto& [field, value] : defaults)
            EXPECT_TRUE(properties.contains(field)) << name << "." << field << " is not declared";
    };
    // Each definition is compared with the defaults object the core builds for it.
    expectSame("Settings", settings::settingsDefaults());
    expectSame("LocalSettings", settings::localSettingsDefaults());
    expectSame("Profile", settings::profileDefaults());
}
