/*
 * Turns the relay's settings and profile answers into typed results. Each settings parse runs a
 * cached schema first and reads fields only from the cleaned copy it returns, so a missing or null
 * field comes out empty or zero rather than failing.
 */
#include "formats/account.hpp"

#include "encoding/json_fields.hpp"
#include "schema/schema.hpp"

#include <boost/json.hpp>

namespace quorvel::formats {

namespace s = quorvel::schema;

namespace {

// Accepts only numbers for which encoding::wholeNumber yields a value; a fraction rejects the
// whole answer.
s::Schema counter() {
    return s::number().refine([](const json::value& v) { return encoding::wholeNumber(v).has_value(); },
                              "expected a whole number");
}

const s::Schema& settingsAnswerSchema() {
    // A function-local static, built once on first use and shared by every later parse.
    static const s::Schema schema =
        s::object({s::nullish("settings", s::string()), s::nullish("settingsVersion", counter())});
    return schema;
}

const s::Schema& settingsUploadAnswerSchema() {
    static const s::Schema schema = s::object({s::nullish("success", s::boolean()), s::nullish("error", s::string()),
                                               s::nullish("currentSettings", s::string()),
                                               s::nullish("currentVersion", counter())});
    return schema;
}

}  // namespace

std::optional<SettingsAnswer> parseSettingsAnswer(const json::value& value) {
    const auto clean = settingsAnswerSchema().parse(value);
    if (!clean) return std::nullopt;
    const auto& o = clean->get_object();
    // Example: {"settings": null} gives no settings and version 0, since nullish admits null and
    // value_or supplies the default.
    return SettingsAnswer{encoding::stringField(o, "settings"), encoding::wholeField(o, "settingsVersion").value_or(0)};
}

std::optional<SettingsUploadAnswer> parseSettingsUploadAnswer(const json::value& value) {
    const auto clean = settingsUploadAnswerSchema().parse(value);
    if (!clean) return std::nullopt;
    const auto& o = clean->get_object();
    return SettingsUploadAnswer{encoding::boolField(o, "success").value_or(false), encoding::stringField(o, "error"),
                                encoding::stringField(o, "currentSettings"),
                                encoding::wholeField(o, "currentVersion").value_or(0)};
}

std::optional<json::object> parseProfileAnswer(const json::value& value) {
    // No schema here: any object is copied whole, and only a non-object answer reads as nothing.
    if (!value.is_object()) return std::nullopt;
    return value.get_object();
}

}  // namespace quorvel::formats
