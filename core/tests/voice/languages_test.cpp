/*
 * Checks the voice language table and its lookups. The table holds one auto-detect entry without a
 * code followed by 45 uniquely coded entries. Lookup by code returns null for an unknown code.
 * Display names combine English, native and region parts, and service codes exist for only some
 * entries.
 */
#include "voice/languages.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace quorvel::voice;

TEST(VoiceLanguages, TableShapeAndLookups) {
    auto all = voiceLanguages();
    ASSERT_EQ(all.size(), 46u);
    // The code-less first entry is also what a lookup with no code returns.
    EXPECT_FALSE(all[0].code.has_value());
    std::set<std::string_view> codes;
    for (const auto& entry : all.subspan(1)) codes.insert(*entry.code);
    EXPECT_EQ(codes.size(), 45u) << "codes are unique";

    EXPECT_EQ(findLanguageByCode(std::nullopt), &all[0]);
    EXPECT_EQ(findLanguageByCode("xx-XX"), nullptr);
    ASSERT_NE(findLanguageByCode("es-MX"), nullptr);
    EXPECT_EQ(findLanguageByCode("es-MX")->nativeName, "Español");
}

TEST(VoiceLanguages, DisplayNames) {
    const std::pair<std::optional<std::string_view>, std::string_view> cases[] = {
        {std::nullopt, "Auto-detect"},
        {"es-MX", "Spanish (Español) - Mexico"},
        {"en-GB", "English - United Kingdom"},
        {"ja-JP", "Japanese (日本語)"},
        {"zh-TW", "Chinese (中文) - Traditional"},
    };
    // The parenthesised native name and the dash-separated region appear only for some entries, as
    // the rows show.
    for (const auto& [code, name] : cases) EXPECT_EQ(languageDisplayName(*findLanguageByCode(code)), name);
}

TEST(VoiceLanguages, ServiceCodes) {
    EXPECT_EQ(serviceCodeFromPreference(std::nullopt), std::nullopt);
    EXPECT_EQ(serviceCodeFromPreference("xx-XX"), std::nullopt);
    // A known preference can still have no service code. Where one exists it can differ in form,
    // as pt-BR becomes pt-br and zh-TW becomes zh.
    EXPECT_EQ(serviceCodeFromPreference("he-IL"), std::nullopt);
    EXPECT_EQ(serviceCodeFromPreference("pt-BR"), "pt-br");
    EXPECT_EQ(serviceCodeFromPreference("zh-TW"), "zh");
    auto supported = serviceSupportedLanguages();
    // Exactly 39 entries are reported as supported, and each one carries a service code.
    EXPECT_EQ(supported.size(), 39u);
    for (const auto* entry : supported) EXPECT_TRUE(entry->serviceCode.has_value());
}
