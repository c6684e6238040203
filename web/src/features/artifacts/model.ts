// The artifact screens' rules without React: which artifacts the list shows,
// the editor's base and when Save may be pressed.
import type { Artifact, ArtifactBase } from "../../bridge/protocol";

/** Not drafts, newest change first. */
export function listedArtifacts(all: Record<string, Artifact>): Artifact[] {
  return Object.values(all)
    .filter((a) => a.draft !== true)
    .sort((a, b) => b.updatedAt - a.updatedAt || a.id.localeCompare(b.id));
}

/** A field as the core stores it: trimmed, and null when nothing is left. */
export const fieldValue = (text: string): string | null => (text.trim() === "" ? null : text.trim());

/** What the editor loaded; the update compares with it and expects its versions. */
export function baseOf(a: Artifact): ArtifactBase {
  const base: ArtifactBase = { title: a.title, body: a.body ?? null, headerVersion: a.headerVersion };
  if (a.bodyVersion !== undefined) base.bodyVersion = a.bodyVersion;
  if (a.sessions !== undefined) base.sessions = a.sessions;
  if (a.draft !== undefined) base.draft = a.draft;
  return base;
}

export const hasChanges = (base: ArtifactBase, title: string, body: string) =>
  fieldValue(title) !== base.title || fieldValue(body) !== base.body;

export const isBlank = (title: string, body: string) => fieldValue(title) === null && fieldValue(body) === null;

/** The list's date: the local calendar day. */
export const shortDate = (ms: number, locale?: string) => new Date(ms).toLocaleDateString(locale, { year: "numeric", month: "short", day: "numeric" });

/** The view's date: the long local date with hour and minute. */
export const longDate = (ms: number, locale?: string) =>
  new Date(ms).toLocaleString(locale, { year: "numeric", month: "long", day: "numeric", hour: "2-digit", minute: "2-digit" });
