// Text lookup: `t(key, params)` walks the current language's table by the
// dotted key. A missing key shows as the key itself, never as English.
import { chooseLanguage, DEFAULT_LANGUAGE, SUPPORTED_LANGUAGES, type LanguageCode } from "./languages";
import { isPluralForms, pluralCategory, type PluralForms } from "./plural";
import type { TextTable } from "./tables";
import { en } from "./tables/en";

export * from "./languages";

export type TextParams = Record<string, string | number>;

type English = typeof en;

/** Every dotted key of a text in the English table. */
export type TextKey = LeafKeys<English>;
type LeafKeys<T, Prefix extends string = ""> = {
  [K in keyof T & string]: T[K] extends string | PluralForms ? `${Prefix}${K}` : LeafKeys<T[K], `${Prefix}${K}.`>;
}[keyof T & string];

type LeafAt<T, K extends string> = K extends `${infer Head}.${infer Rest}`
  ? Head extends keyof T
    ? LeafAt<T[Head], Rest>
    : never
  : K extends keyof T
    ? T[K]
    : never;

type Placeholders<S extends string> = S extends `${string}{${infer Name}}${infer Rest}` ? Name | Placeholders<Rest> : never;

/** The parameters a key's text needs: its `{name}`s, or `count` (and any others) for word forms. */
export type TextParamsOf<K extends TextKey> =
  LeafAt<English, K> extends PluralForms
    ? { count: number } & TextParams
    : LeafAt<English, K> extends string
      ? { [N in Placeholders<LeafAt<English, K>>]: string | number }
      : never;

type TextArgs<K extends TextKey> = [Placeholders<LeafAt<English, K> & string>] extends [never]
  ? LeafAt<English, K> extends PluralForms
    ? [params: TextParamsOf<K>]
    : []
  : [params: TextParamsOf<K>];

/** Keys whose text takes no parameters, for tables that hold keys (routes, option lists). */
export type PlainTextKey = { [K in TextKey]: TextArgs<K> extends [] ? K : never }[TextKey];

let current: LanguageCode = DEFAULT_LANGUAGE;

// English comes with the app's code; each other table is a chunk of its own, since a page
// shows one language and parsing all ten would delay its first paint.
const loaded: Partial<Record<LanguageCode, TextTable>> = { en };
const loaders: Record<Exclude<LanguageCode, "en">, () => Promise<TextTable>> = {
  ru: () => import("./tables/ru").then((m) => m.ru),
  pl: () => import("./tables/pl").then((m) => m.pl),
  es: () => import("./tables/es").then((m) => m.es),
  it: () => import("./tables/it").then((m) => m.it),
  pt: () => import("./tables/pt").then((m) => m.pt),
  ca: () => import("./tables/ca").then((m) => m.ca),
  "zh-Hans": () => import("./tables/zh-Hans").then((m) => m.zhHans),
  "zh-Hant": () => import("./tables/zh-Hant").then((m) => m.zhHant),
  ja: () => import("./tables/ja").then((m) => m.ja),
};
const loading = new Map<LanguageCode, Promise<void>>();

/** Fetches a language's table once; `t` can use the language when this resolves. */
export function loadLanguage(code: LanguageCode): Promise<void> {
  if (loaded[code]) return Promise.resolve();
  let load = loading.get(code);
  if (!load) {
    load = loaders[code as Exclude<LanguageCode, "en">]().then(
      (table) => {
        loaded[code] = table;
      },
      (error: unknown) => {
        loading.delete(code);
        throw error;
      },
    );
    loading.set(code, load);
  }
  return load;
}

/**
 * Fixes the language for the life of the page (a change takes effect after a reload), once its
 * table is here; a table that fails to load leaves English.
 */
export async function initLanguage(preferred: unknown, deviceLanguages: readonly string[]): Promise<LanguageCode> {
  const chosen = chooseLanguage(preferred, deviceLanguages);
  current = await loadLanguage(chosen).then(
    () => chosen,
    () => DEFAULT_LANGUAGE,
  );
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
    let node: unknown = loaded[language];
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

export function t<K extends TextKey>(key: K, ...params: TextArgs<K>): string {
  return translate(current, key, params[0]);
}

/**
 * Looks up a key that arrives as data (the core's tool catalogue names its
 * texts by key), so it cannot be checked at build time; an unknown key shows
 * as the key itself.
 */
export function textFromData(key: string, params?: TextParams): string {
  return translate(current, key, params);
}
