// The artifact screens' bridge methods: they go through the signed-in
// account's artifact service; failures meant for the user say so.
#include "app/core_app.hpp"

#include "app/call_params.hpp"
#include "encoding/json_fields.hpp"

#include <boost/json.hpp>

namespace quorvel::app {

namespace json = boost::json;
namespace asio = boost::asio;
using bridge::BridgeError;
using bridge::Call;

namespace {

// Reads an optional text parameter. A JSON null becomes nullopt, so the service can tell "not
// given" from an empty string. Any other non-string value is rejected as invalid params instead of
// being converted.
std::optional<std::string> nullableString(const Call& call, std::string_view name) {
    const auto& value = param(call, name);
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) throw BridgeError(bridge::invalidParams(name, "must be a string or null"));
    return std::string(value.get_string());
}

// Builds the base an update is compared against from the "base" object. Title and body go through
// stringField. Sessions and draft are copied as raw JSON only when the keys exist. headerVersion
// falls back to 0 when absent, while bodyVersion stays optional.
artifacts::Base baseParam(const Call& call) {
    const auto& o = objectParam(call, "base");
    artifacts::Base base;
    base.title = encoding::stringField(o, "title");
    base.body = encoding::stringField(o, "body");
    if (const auto* s = o.if_contains("sessions")) base.sessions = *s;
    if (const auto* d = o.if_contains("draft")) base.draft = *d;
    base.headerVersion = encoding::wholeField(o, "headerVersion").value_or(0);
    base.bodyVersion = encoding::wholeField(o, "bodyVersion");
    return base;
}

// Turns the service's outcome into the string the page receives under "outcome".
const char* outcomeName(artifacts::UpdateOutcome outcome) {
    switch (outcome) {
        case artifacts::UpdateOutcome::saved: return "saved";
        case artifacts::UpdateOutcome::unchanged: return "unchanged";
        case artifacts::UpdateOutcome::conflict: return "conflict";
    }
    // Reached only for a value outside the three listed enumerators, which is answered as "saved".
    return "saved";
}

}  // namespace

void CoreApp::registerArtifactMethods() {
    // The service of the account signed in when the call began; a sign-out meanwhile stops it.
    auto service = [this] {
        // The shared pointer is returned by value, so each handler keeps its service for the rest
        // of the call. The `true` marks the message as one meant for the user.
        if (!artifacts_ || !engine_ || engine_->stopped()) throw BridgeError("Not authenticated", true);
        return artifacts_;
    };
    bridge_.on("artifacts.refresh", [this](Call&) -> asio::awaitable<json::value> {
        if (!engine_ || engine_->stopped()) throw BridgeError("Not authenticated", true);
        // A local copy of the engine pointer is taken before suspending, so the engine stays alive
        // across the co_await even if engine_ is replaced meanwhile.
        auto engine = engine_;
        co_await engine->refreshArtifacts();
        co_return json::object{};
    });
    bridge_.on("artifacts.fetch", [service](Call& call) -> asio::awaitable<json::value> {
        // Parameters are read before service(), so a malformed call fails as invalid params even
        // when nobody is signed in.
        auto id = stringParam(call, "id");
        auto artifacts = service();
        auto artifact = co_await artifacts->fetchWithBody(std::move(id));
        // An unknown id is not an error: the reply is {"artifact": null}.
        co_return json::object{{"artifact", artifact ? json::value(std::move(*artifact)) : json::value(nullptr)}};
    });
    bridge_.on("artifacts.create", [service](Call& call) -> asio::awaitable<json::value> {
        auto title = nullableString(call, "title");
        auto body = nullableString(call, "body");
        auto artifacts = service();
        try {
            // The awaitable is made and awaited inside the try, so an ArtifactError thrown while
            // creating it or while it runs becomes a user-facing BridgeError. Other exception
            // types pass through unchanged.
            auto created = artifacts->create(std::move(title), std::move(body));
            auto id = co_await std::move(created);
            co_return json::object{{"id", id}};
        } catch (const artifacts::ArtifactError& e) {
            throw BridgeError(e.what(), true);
        }
    });
    bridge_.on("artifacts.update", [service](Call& call) -> asio::awaitable<json::value> {
        auto id = stringParam(call, "id");
        auto title = nullableString(call, "title");
        auto body = nullableString(call, "body");
        auto base = baseParam(call);
        auto artifacts = service();
        try {
            auto updated = artifacts->update(std::move(id), std::move(title), std::move(body), std::move(base));
            auto outcome = co_await std::move(updated);
            // For example, an update whose base no longer matches answers {"outcome": "conflict"}.
            co_return json::object{{"outcome", outcomeName(outcome)}};
        } catch (const artifacts::ArtifactError& e) {
            throw BridgeError(e.what(), true);
        }
    });
    bridge_.on("artifacts.delete", [service](Call& call) -> asio::awaitable<json::value> {
        auto id = stringParam(call, "id");
        auto artifacts = service();
        try {
            auto removed = artifacts->remove(std::move(id));
            co_await std::move(removed);
            // A successful delete answers an empty object.
            co_return json::object{};
        } catch (const artifacts::ArtifactError& e) {
            throw BridgeError(e.what(), true);
        }
    });
}

}  // namespace quorvel::app
