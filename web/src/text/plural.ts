// Plural categories by language, and the tagged leaf that carries word forms.
export type PluralCategory = "one" | "few" | "many" | "other";

export type PluralRuleName = "twoForms" | "slavicRu" | "slavicPl" | "none";

export interface PluralForms {
  readonly plural: true;
  readonly forms: Partial<Record<PluralCategory, string>>;
}

/** Marks a leaf whose text is chosen by the `count` parameter. */
export function plural(forms: Partial<Record<PluralCategory, string>>): PluralForms {
  return { plural: true, forms };
}

export function isPluralForms(value: unknown): value is PluralForms {
  return typeof value === "object" && value !== null && (value as PluralForms).plural === true;
}

/** The forms a table must give for each rule. */
export const RULE_CATEGORIES: Record<PluralRuleName, PluralCategory[]> = {
  twoForms: ["one", "other"],
  slavicRu: ["one", "few", "many"],
  slavicPl: ["one", "few", "many"],
  none: ["other"],
};

export function pluralCategory(rule: PluralRuleName, count: number): PluralCategory {
  const n = Math.abs(count);
  const mod10 = n % 10;
  const mod100 = n % 100;
  switch (rule) {
    case "twoForms":
      return n === 1 ? "one" : "other";
    case "slavicRu":
      if (mod10 === 1 && mod100 !== 11) return "one";
      if (mod10 >= 2 && mod10 <= 4 && (mod100 < 10 || mod100 >= 20)) return "few";
      return "many";
    case "slavicPl":
      if (n === 1) return "one";
      if (mod10 >= 2 && mod10 <= 4 && (mod100 < 12 || mod100 > 14)) return "few";
      return "many";
    case "none":
      return "other";
  }
}

/** A table shaped like the English one, where any leaf may be a text or word forms. */
export type Translation<T> = {
  [K in keyof T]: T[K] extends string | PluralForms ? string | PluralForms : Translation<T[K]>;
};
