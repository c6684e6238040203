/*
 * Builds the plain JSON record of a user's text message. The text goes under `content`, and a
 * `meta` object records that it was sent from the web, the permission mode, the model and the
 * fixed instructions from `systemPrompt`.
 */
#include "messages/outgoing.hpp"

#include <boost/json.hpp>

namespace quorvel::messages {

namespace json = boost::json;

// Built once, on the first call, and returned by reference afterwards. It asks the agent to end
// questions with an options block and to use that block in plan mode.
const std::string& systemPrompt() {
    static const std::string text = R"(# Options

When you ask the user a question and you know the possible answers, end your final response with an options block in this exact form:

<options>
    <option>Option 1</option>
    <option>Option 2</option>
    <option>Option N</option>
</options>

- The block goes at the very end, after all other text, never inside other text or a code block.
- Never offer an option such as "custom" or "other": the user can always type their own message.
- Do not also list the options in your text.
- Prefer options over plain questions, and keep them few.

# Plan mode with options

In plan mode, whenever you know possible answers to a question, you must use the options block above. Do not assume what is needed: ask.)";
    return text;
}

json::value userTextRecord(const std::string& text, const std::optional<std::string>& displayText,
                           const std::string& permissionMode, const std::optional<std::string>& model) {
    // `model` becomes JSON null when absent and `fallbackModel` is always null, so both keys are
    // always present. `displayText` is added only when given.
    json::object meta{{"sentFrom", "web"},
                      {"permissionMode", permissionMode},
                      {"model", model ? json::value(*model) : json::value(nullptr)},
                      {"fallbackModel", nullptr},
                      {"appendSystemPrompt", systemPrompt()}};
    if (displayText) meta["displayText"] = *displayText;
    return json::object{{"role", "user"}, {"content", json::object{{"type", "text"}, {"text", text}}}, {"meta", meta}};
}

}  // namespace quorvel::messages
