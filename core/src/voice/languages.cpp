/*
 * Holds the fixed table of voice languages and the lookups over it: listing, finding a row by
 * stored code, building a display label, mapping a stored choice to the service's code, and
 * keeping only the rows that have a service code. The table is a constexpr array with static
 * storage in an anonymous namespace, so every span and pointer handed out stays valid for the
 * whole run. Every function walks that one table in its own order, auto-detect first, so search
 * and filter results follow display order.
 */
#include "voice/languages.hpp"

#include <array>

namespace quorvel::voice {

namespace {

using std::nullopt;

// clang-format off
constexpr std::array kLanguages{
    VoiceLanguage{nullopt, "Auto-detect", "Auto-detect", nullopt, nullopt},
    VoiceLanguage{"en-US", "English", "English", "United States", "en"},
    VoiceLanguage{"en-GB", "English", "English", "United Kingdom", "en"},
    VoiceLanguage{"en-AU", "English", "English", "Australia", "en"},
    VoiceLanguage{"en-CA", "English", "English", "Canada", "en"},
    VoiceLanguage{"es-ES", "Spanish", "Español", "Spain", "es"},
    VoiceLanguage{"es-MX", "Spanish", "Español", "Mexico", "es"},
    VoiceLanguage{"es-AR", "Spanish", "Español", "Argentina", "es"},
    VoiceLanguage{"fr-FR", "French", "Français", "France", "fr"},
    VoiceLanguage{"fr-CA", "French", "Français", "Canada", "fr"},
    VoiceLanguage{"de-DE", "German", "Deutsch", "Germany", "de"},
    VoiceLanguage{"de-AT", "German", "Deutsch", "Austria", "de"},
    VoiceLanguage{"it-IT", "Italian", "Italiano", nullopt, "it"},
    VoiceLanguage{"pt-BR", "Portuguese", "Português", "Brazil", "pt-br"},
    VoiceLanguage{"pt-PT", "Portuguese", "Português", "Portugal", "pt"},
    VoiceLanguage{"ru-RU", "Russian", "Русский", nullopt, "ru"},
    VoiceLanguage{"zh-CN", "Chinese", "中文", "Simplified", "zh"},
    VoiceLanguage{"zh-TW", "Chinese", "中文", "Traditional", "zh"},
    VoiceLanguage{"ja-JP", "Japanese", "日本語", nullopt, "ja"},
    VoiceLanguage{"ko-KR", "Korean", "한국어", nullopt, "ko"},
    VoiceLanguage{"ar-SA", "Arabic", "العربية", nullopt, "ar"},
    VoiceLanguage{"hi-IN", "Hindi", "हिन्दी", nullopt, "hi"},
    VoiceLanguage{"nl-NL", "Dutch", "Nederlands", nullopt, "nl"},
    VoiceLanguage{"sv-SE", "Swedish", "Svenska", nullopt, "sv"},
    VoiceLanguage{"no-NO", "Norwegian", "Norsk", nullopt, "no"},
    VoiceLanguage{"da-DK", "Danish", "Dansk", nullopt, "da"},
    VoiceLanguage{"fi-FI", "Finnish", "Suomi", nullopt, "fi"},
    VoiceLanguage{"pl-PL", "Polish", "Polski", nullopt, "pl"},
    VoiceLanguage{"tr-TR", "Turkish", "Türkçe", nullopt, "tr"},
    VoiceLanguage{"he-IL", "Hebrew", "עברית", nullopt, nullopt},
    VoiceLanguage{"th-TH", "Thai", "ไทย", nullopt, nullopt},
    VoiceLanguage{"vi-VN", "Vietnamese", "Tiếng Việt", nullopt, "vi"},
    VoiceLanguage{"id-ID", "Indonesian", "Bahasa Indonesia", nullopt, "id"},
    VoiceLanguage{"ms-MY", "Malay", "Bahasa Melayu", nullopt, "ms"},
    VoiceLanguage{"uk-UA", "Ukrainian", "Українська", nullopt, "uk"},
    VoiceLanguage{"cs-CZ", "Czech", "Čeština", nullopt, "cs"},
    VoiceLanguage{"hu-HU", "Hungarian", "Magyar", nullopt, "hu"},
    VoiceLanguage{"ro-RO", "Romanian", "Română", nullopt, "ro"},
    VoiceLanguage{"bg-BG", "Bulgarian", "Български", nullopt, "bg"},
    VoiceLanguage{"el-GR", "Greek", "Ελληνικά", nullopt, "el"},
    VoiceLanguage{"hr-HR", "Croatian", "Hrvatski", nullopt, "hr"},
    VoiceLanguage{"sk-SK", "Slovak", "Slovenčina", nullopt, "sk"},
    VoiceLanguage{"sl-SI", "Slovenian", "Slovenščina", nullopt, nullopt},
    VoiceLanguage{"et-EE", "Estonian", "Eesti", nullopt, nullopt},
    VoiceLanguage{"lv-LV", "Latvian", "Latviešu", nullopt, nullopt},
    VoiceLanguage{"lt-LT", "Lithuanian", "Lietuvių", nullopt, nullopt},
};
// clang-format on

}  // namespace

// The span views the static array itself; nothing is copied, and its size is the table's row
// count.
std::span<const VoiceLanguage> voiceLanguages() { return kLanguages; }

// Compares the two optionals, so a disengaged code matches only the auto-detect row (the one with
// no code) and an engaged code matches by string content. An unmatched code gives nullptr.
const VoiceLanguage* findLanguageByCode(const std::optional<std::string_view>& code) {
    for (const auto& entry : kLanguages)
        if (entry.code == code) return &entry;
    return nullptr;
}

// Builds the label by appending. The es-MX row gives "Spanish (Español) - Mexico", the it-IT row,
// with no region, gives "Italian (Italiano)", and the auto-detect row, whose native name equals
// its name, gives just "Auto-detect".
std::string languageDisplayName(const VoiceLanguage& entry) {
    std::string out(entry.name);
    if (entry.nativeName != entry.name) out.append(" (").append(entry.nativeName).append(")");
    if (entry.region) out.append(" - ").append(*entry.region);
    return out;
}

// The early return keeps a missing preference away from findLanguageByCode, where a null code
// would match the auto-detect row; that row has no serviceCode either, so both paths give none. An
// unknown code gets nullptr from the lookup and so none. A known row without a serviceCode, such
// as he-IL, also gives none, while pt-BR gives "pt-br".
std::optional<std::string_view> serviceCodeFromPreference(const std::optional<std::string_view>& code) {
    if (!code) return nullopt;
    const auto* entry = findLanguageByCode(code);
    return entry ? entry->serviceCode : nullopt;
}

// Pointers into the static table, in table order. Rows whose serviceCode is none are left out:
// auto-detect, he-IL, th-TH, sl-SI, et-EE, lv-LV and lt-LT.
std::vector<const VoiceLanguage*> serviceSupportedLanguages() {
    std::vector<const VoiceLanguage*> out;
    for (const auto& entry : kLanguages)
        if (entry.serviceCode) out.push_back(&entry);
    return out;
}

}  // namespace quorvel::voice
