import type { PluralRuleName } from "./plural";

export interface Language {
  code: string;
  nativeName: string;
  englishName: string;
  pluralRule: PluralRuleName;
}

export const SUPPORTED_LANGUAGES: readonly Language[] = [
  { code: "en", nativeName: "English", englishName: "English", pluralRule: "twoForms" },
  { code: "ru", nativeName: "Русский", englishName: "Russian", pluralRule: "slavicRu" },
  { code: "pl", nativeName: "Polski", englishName: "Polish", pluralRule: "slavicPl" },
  { code: "es", nativeName: "Español", englishName: "Spanish", pluralRule: "twoForms" },
  { code: "it", nativeName: "Italiano", englishName: "Italian", pluralRule: "twoForms" },
  { code: "pt", nativeName: "Português", englishName: "Portuguese", pluralRule: "twoForms" },
  { code: "ca", nativeName: "Català", englishName: "Catalan", pluralRule: "twoForms" },
  { code: "zh-Hans", nativeName: "中文(简体)", englishName: "Chinese (Simplified)", pluralRule: "twoForms" },
  { code: "zh-Hant", nativeName: "中文(繁體)", englishName: "Chinese (Traditional)", pluralRule: "twoForms" },
  { code: "ja", nativeName: "日本語", englishName: "Japanese", pluralRule: "none" },
];

export type LanguageCode = "en" | "ru" | "pl" | "es" | "it" | "pt" | "ca" | "zh-Hans" | "zh-Hant" | "ja";

export const SUPPORTED_LANGUAGE_CODES = SUPPORTED_LANGUAGES.map((l) => l.code) as readonly LanguageCode[];
export const DEFAULT_LANGUAGE: LanguageCode = "en";

export function isSupportedLanguage(code: unknown): code is LanguageCode {
  return typeof code === "string" && (SUPPORTED_LANGUAGE_CODES as readonly string[]).includes(code);
}

export function getLanguageNativeName(code: string): string | undefined {
  return SUPPORTED_LANGUAGES.find((l) => l.code === code)?.nativeName;
}

export function getLanguageEnglishName(code: string): string | undefined {
  return SUPPORTED_LANGUAGES.find((l) => l.code === code)?.englishName;
}

/**
 * The script of a Chinese tag. A tag without one ("zh-TW", "zh-HK") is
 * maximised, which gives the script its region uses; bare "zh" gives Hans.
 */
function chineseScript(subtags: string[]): string | undefined {
  const written = subtags.slice(1).find((s) => /^[A-Za-z]{4}$/.test(s));
  if (written) return written.toLowerCase();
  try {
    return new Intl.Locale(subtags.join("-")).maximize().script?.toLowerCase();
  } catch {
    return undefined;
  }
}

/** Picks the interface language: the stored preference, then the device's list, then English. */
export function chooseLanguage(preferred: unknown, deviceLanguages: readonly string[]): LanguageCode {
  const stored = preferred === "zh" ? "zh-Hans" : preferred;
  if (isSupportedLanguage(stored)) return stored;
  for (const tag of deviceLanguages) {
    const subtags = String(tag).split(/[-_]/);
    const language = subtags[0].toLowerCase();
    if (language === "zh") return chineseScript(subtags) === "hant" ? "zh-Hant" : "zh-Hans";
    if (isSupportedLanguage(language)) return language;
  }
  return DEFAULT_LANGUAGE;
}
