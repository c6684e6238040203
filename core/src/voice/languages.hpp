// The languages the voice assistant can be asked to speak. The settings screens
// list them; the voice session maps the stored choice to the voice service's
// own language code.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::voice {

struct VoiceLanguage {
    std::optional<std::string_view> code;         // what `voiceAssistantLanguage` stores; none for auto-detect
    std::string_view name;
    std::string_view nativeName;
    std::optional<std::string_view> region;
    std::optional<std::string_view> serviceCode;  // the voice service's code, where it has one
};

// Every entry, auto-detect first, in the order the screens show them.
std::span<const VoiceLanguage> voiceLanguages();

// The entry with this code; none for a code the table does not hold. A null
// code is the auto-detect entry.
const VoiceLanguage* findLanguageByCode(const std::optional<std::string_view>& code);

// "Spanish (Español) - Mexico"; the native name only when it differs, the region only when there is one.
std::string languageDisplayName(const VoiceLanguage& entry);

// The voice service's code for a stored choice: none for auto-detect, an
// unknown code, or a language the service does not offer.
std::optional<std::string_view> serviceCodeFromPreference(const std::optional<std::string_view>& code);

// The entries the voice service can speak.
std::vector<const VoiceLanguage*> serviceSupportedLanguages();

}  // namespace quorvel::voice
