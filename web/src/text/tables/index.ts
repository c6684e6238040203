import type { LanguageCode } from "../languages";
import type { PluralForms } from "../plural";
import { ca } from "./ca";
import { en } from "./en";
import { es } from "./es";
import { it } from "./it";
import { ja } from "./ja";
import { pl } from "./pl";
import { pt } from "./pt";
import { ru } from "./ru";
import { zhHans } from "./zh-Hans";
import { zhHant } from "./zh-Hant";

export interface TextTable {
  [key: string]: string | PluralForms | TextTable;
}

export const tables: Record<LanguageCode, TextTable> = {
  en,
  ru,
  pl,
  es,
  it,
  pt,
  ca,
  "zh-Hans": zhHans,
  "zh-Hant": zhHant,
  ja,
};
