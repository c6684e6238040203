// The settings screens' decisions, kept apart from the views so they can be
// checked without rendering.
import type { Machine, VoiceLanguage } from "../../bridge/protocol";
import type { ThemePreference } from "../../theme/theme";

const text = (v: unknown): string | undefined => (typeof v === "string" && v.trim() !== "" ? v : undefined);

/** A machine's row: its name, then the host (when it differs), platform and status. */
export function machineRow(machine: Machine, statusText: (online: boolean) => string): { title: string; subtitle: string } {
  const meta = (machine.metadata ?? {}) as Record<string, unknown>;
  const displayName = text(meta.displayName);
  const host = text(meta.host);
  const title = displayName ?? host ?? "Unknown";
  const parts = [displayName && host && host !== displayName ? host : undefined, text(meta.platform), statusText(machine.active === true)];
  return { title, subtitle: parts.filter((p): p is string => p !== undefined).join(" • ") };
}

export const THEME_CYCLE: Record<ThemePreference, ThemePreference> = { adaptive: "light", light: "dark", dark: "adaptive" };

export type AvatarStyle = "pixelated" | "gradient" | "brutalist";
const AVATAR_STYLES: readonly AvatarStyle[] = ["pixelated", "gradient", "brutalist"];

/** A stored style outside the three shows as, and cycles on from, "gradient". */
export function shownAvatarStyle(stored: unknown): AvatarStyle {
  return AVATAR_STYLES.includes(stored as AvatarStyle) ? (stored as AvatarStyle) : "gradient";
}

export function nextAvatarStyle(stored: unknown): AvatarStyle {
  const shown = shownAvatarStyle(stored);
  return AVATAR_STYLES[(AVATAR_STYLES.indexOf(shown) + 1) % AVATAR_STYLES.length];
}

export const DEV_MODE_TAPS = 10;
export const DEV_MODE_TAP_GAP_MS = 2000;

export interface TapCount {
  count: number;
  last: number;
}

/**
 * Counts taps on the version row; a pause longer than the gap starts again.
 * `toggle` is true on the tenth tap in a row, and the count then starts over.
 */
export function countTap(previous: TapCount, now: number): { next: TapCount; toggle: boolean } {
  const count = previous.count > 0 && now - previous.last <= DEV_MODE_TAP_GAP_MS ? previous.count + 1 : 1;
  if (count >= DEV_MODE_TAPS) return { next: { count: 0, last: now }, toggle: true };
  return { next: { count, last: now }, toggle: false };
}

/** The entries whose name, native name, code or region holds the query, ignoring case. */
export function filterVoiceLanguages(list: readonly VoiceLanguage[], query: string): VoiceLanguage[] {
  const needle = query.trim().toLocaleLowerCase();
  if (!needle) return [...list];
  return list.filter((entry) =>
    [entry.name, entry.nativeName, entry.code, entry.region].some((field) => typeof field === "string" && field.toLocaleLowerCase().includes(needle)),
  );
}

/** The stored code's entry; auto-detect (the entry without a code) for null or an unknown code. */
export function voiceLanguageFor(list: readonly VoiceLanguage[], code: string | null | undefined): VoiceLanguage | undefined {
  return list.find((entry) => entry.code === code) ?? list.find((entry) => entry.code === null);
}

export interface ChangelogEntry {
  version: number;
  date: string;
  summary: string;
  changes: string[];
  rawMarkdown: string;
}

export interface Changelog {
  entries: ChangelogEntry[];
  latestVersion: number;
}

export const NO_CHANGELOG: Changelog = { entries: [], latestVersion: 0 };

/** Release notes as the screen may rely on them; anything malformed counts as no entries. */
export function parseChangelog(raw: unknown): Changelog {
  if (typeof raw !== "object" || raw === null) return NO_CHANGELOG;
  const { entries, latestVersion } = raw as { entries?: unknown; latestVersion?: unknown };
  if (!Array.isArray(entries) || typeof latestVersion !== "number" || !Number.isInteger(latestVersion)) return NO_CHANGELOG;
  const good = entries.filter(
    (e): e is ChangelogEntry =>
      typeof e === "object" && e !== null && Number.isInteger(e.version) && typeof e.date === "string" &&
      Array.isArray(e.changes) && e.changes.every((c: unknown) => typeof c === "string"),
  );
  return { entries: [...good].sort((a, b) => b.version - a.version), latestVersion };
}
