// Text lookup: `t(key, params)` walks the current language's table by the
// dotted key. A missing key shows as the key itself, never as English.
import { chooseLanguage, DEFAULT_LANGUAGE, SUPPORTED_LANGUAGES, type LanguageCode } from "./languages";
import { isPluralForms, pluralCategory, type PluralForms } from "./plural";
import { tables, type TextTable } from "./tables";

export * from "./languages";

export type TextParams = Record<string, string | number>;

let current: LanguageCode = DEFAULT_LANGUAGE;

/** Fixes the language for the life of the page (a change takes effect after a reload). */
export function initLanguage(preferred: unknown, deviceLanguages: readonly string[]): LanguageCode {
  current = chooseLanguage(preferred, deviceLanguages);
  if (typeof document !== "undefined") document.documentElement.lang = current;
  return current;
}

export function getCurrentLanguage(): LanguageCode {
  return current;
}

/** Replaces `{name}` with the parameter; unknown names stay as written. */
export function fillTemplate(template: string, params: TextParams | undefined): string {
  return template.replace(/\{(\w+)\}/g, (whole, name: string) =>
    params && params[name] !== undefined ? String(params[name]) : whole,
  );
}

function applyPlural(leaf: PluralForms, language: LanguageCode, params: TextParams | undefined): string {
  const count = Number(params?.count ?? 0);
  const rule = SUPPORTED_LANGUAGES.find((l) => l.code === language)!.pluralRule;
  const forms = leaf.forms;
  const text = forms[pluralCategory(rule, count)] ?? forms.other ?? forms.many ?? "";
  return fillTemplate(text, params);
}

export function translate(language: LanguageCode, key: string, params?: TextParams): string {
  try {
    let node: unknown = tables[language];
    for (const segment of key.split(".")) {
      if (typeof node !== "object" || node === null || isPluralForms(node) || !Object.hasOwn(node, segment)) return key;
      node = (node as TextTable)[segment];
    }
    if (typeof node === "string") return fillTemplate(node, params);
    if (isPluralForms(node)) return applyPlural(node, language, params);
    return key;
  } catch {
    return key;
  }
}

export function t(key: string, params?: TextParams): string {
  return translate(current, key, params);
}
