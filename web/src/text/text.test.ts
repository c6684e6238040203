import { beforeAll, describe, expect, it } from "vitest";
import { chooseLanguage, loadLanguage, SUPPORTED_LANGUAGES, t, translate, type LanguageCode } from "./index";
import { isPluralForms, pluralCategory, RULE_CATEGORIES, type PluralForms } from "./plural";
import { tables, type TextTable } from "./tables";

/** Every leaf of a table: key → the parameter names its text(s) use. */
function leaves(table: TextTable, prefix = ""): Map<string, { params: string[]; leaf: string | PluralForms }> {
  const out = new Map<string, { params: string[]; leaf: string | PluralForms }>();
  for (const [k, v] of Object.entries(table)) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (typeof v === "string" || isPluralForms(v)) {
      const texts = typeof v === "string" ? [v] : Object.values(v.forms);
      const names = new Set(texts.flatMap((s) => [...s!.matchAll(/\{(\w+)\}/g)].map((m) => m[1])));
      if (isPluralForms(v)) names.add("count");
      out.set(key, { params: [...names].sort(), leaf: v });
    } else {
      for (const [kk, vv] of leaves(v, key)) out.set(kk, vv);
    }
  }
  return out;
}

describe("translation tables", () => {
  const english = leaves(tables.en);

  it("English holds the whole catalogue", () => {
    expect(english.size).toBe(661);
    expect(new Set([...english.keys()].map((k) => k.split(".")[0])).size).toBe(55);
  });

  it.each(SUPPORTED_LANGUAGES.map((l) => [l.code, l.pluralRule] as const))(
    "%s has exactly the English keys, the same template parameters and its plural forms",
    (code, rule) => {
      const table = leaves(tables[code as LanguageCode]);
      expect([...table.keys()].sort()).toEqual([...english.keys()].sort());
      for (const [key, { params, leaf }] of table) {
        expect({ key, params }).toEqual({ key, params: english.get(key)!.params });
        if (isPluralForms(leaf)) expect({ key, forms: Object.keys(leaf.forms).sort() }).toEqual({ key, forms: [...RULE_CATEGORIES[rule]].sort() });
        if (typeof leaf === "string") expect(leaf.trim(), key).not.toBe("");
      }
    },
  );

  it("non-English tables are actually translated", () => {
    for (const { code } of SUPPORTED_LANGUAGES.filter((l) => l.code !== "en")) {
      const table = leaves(tables[code as LanguageCode]);
      let same = 0;
      for (const [key, { leaf }] of table) if (typeof leaf === "string" && leaf === english.get(key)!.leaf) same++;
      // Product names, codes and model names stay as they are; the rest is translated.
      expect(same, code).toBeLessThan(60);
    }
  });
});

describe("t", () => {
  beforeAll(() => Promise.all(SUPPORTED_LANGUAGES.map((l) => loadLanguage(l.code as LanguageCode))));

  it("fills templates and picks plural forms", () => {
    expect(translate("en", "time.minutesAgo", { count: 1 })).toBe("1 minute ago");
    expect(translate("en", "time.minutesAgo", { count: 5 })).toBe("5 minutes ago");
    expect(translate("en", "settings.githubConnected", { login: "ada" })).toBe("Connected as @ada");
    expect(translate("ru", "time.minutesAgo", { count: 21 })).toMatch(/^21 минуту/);
    expect(translate("ru", "time.minutesAgo", { count: 3 })).toMatch(/^3 минуты/);
    expect(translate("ru", "time.minutesAgo", { count: 11 })).toMatch(/^11 минут /);
    expect(translate("pl", "time.minutesAgo", { count: 22 })).toMatch(/^22 minuty/);
    expect(translate("pl", "time.minutesAgo", { count: 12 })).toMatch(/^12 minut /);
  });

  it("returns the key itself for a missing key or a group, in every language", () => {
    for (const { code } of SUPPORTED_LANGUAGES) {
      expect(translate(code as LanguageCode, "common.nothingHere")).toBe("common.nothingHere");
      expect(translate(code as LanguageCode, "common")).toBe("common");
      expect(translate(code as LanguageCode, "common.cancel.deeper")).toBe("common.cancel.deeper");
      expect(translate(code as LanguageCode, "toString")).toBe("toString");
    }
  });

  // The type check is the test here: each marked line must fail to compile.
  it("types the keys and template parameters of t", () => {
    // @ts-expect-error a key the English table does not have
    expect(t("common.nothingHere")).toBe("common.nothingHere");
    // @ts-expect-error a group is not a text
    t("common");
    // @ts-expect-error the template's parameter is missing
    t("settings.githubConnected");
    // @ts-expect-error a parameter the template does not name
    t("settings.githubConnected", { user: "ada" });
    // @ts-expect-error word forms need their count
    t("time.minutesAgo");
    // @ts-expect-error a text without parameters takes none
    t("common.cancel", { x: 1 });
    expect(t("settings.githubConnected", { login: "ada" })).toBe("Connected as @ada");
    expect(t("time.minutesAgo", { count: 2 })).toBe("2 minutes ago");
  });
});

describe("plural rules", () => {
  it.each([
    ["slavicRu", [1, 21, 101], "one"],
    ["slavicRu", [2, 3, 4, 22, 24], "few"],
    ["slavicRu", [0, 5, 11, 12, 14, 111, 112], "many"],
    ["slavicPl", [1], "one"],
    ["slavicPl", [2, 3, 4, 22, 104], "few"],
    ["slavicPl", [0, 5, 12, 13, 14, 21, 112], "many"],
    ["twoForms", [1, -1], "one"],
    ["twoForms", [0, 2, 11, 21], "other"],
    ["none", [1, 2], "other"],
  ] as const)("%s: %j take %s", (rule, counts, category) => {
    for (const n of counts) expect(pluralCategory(rule, n)).toBe(category);
  });
});

describe("language choice", () => {
  it.each([
    ["ru", ["ja-JP"], "ru"],
    ["zh", ["en-US"], "zh-Hans"],
    ["de", ["ja-JP", "en"], "ja"],
    [null, ["zh-Hant-TW", "en"], "zh-Hant"],
    [null, ["zh"], "zh-Hans"],
    [null, ["zh-TW"], "zh-Hant"],
    [null, ["zh-HK", "en"], "zh-Hant"],
    [null, ["zh_TW"], "zh-Hant"],
    [null, ["zh-CN"], "zh-Hans"],
    [null, ["zh-SG"], "zh-Hans"],
    [null, ["zh-ZZ-x-bad!"], "zh-Hans"],
    [null, ["zh_Hant_HK"], "zh-Hant"],
    [null, ["de-DE", "es-MX"], "es"],
    [null, ["pt-BR"], "pt"],
    [null, ["de", "fr"], "en"],
    [undefined, [], "en"],
    [42, ["CA-es"], "ca"],
  ])("preference %j with device %j gives %s", (preferred, device, expected) => {
    expect(chooseLanguage(preferred, device)).toBe(expected);
  });
});
