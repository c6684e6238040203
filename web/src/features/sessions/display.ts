// How a session is named, placed and described in lists. Pure, so that rows
// and tests share one rule set.
import type { GitStatus, Machine, Session } from "../../bridge/protocol";
import { t } from "../../text";

const str = (v: unknown): string | null => (typeof v === "string" ? v : null);

export function sessionName(session: Session): string {
  const summary = session.metadata?.summary as { text?: unknown } | undefined;
  const text = str(summary?.text);
  if (text && text.trim()) return text;
  const base = (str(session.metadata?.path) ?? "").split("/").filter(Boolean).pop();
  return base ?? t("status.unknown");
}

/**
 * `path` shown relative to `home`. Only a whole leading folder counts: a
 * sibling such as /home/ann2 under /home/ann is shown as it is.
 */
export function pathRelativeToHome(path: string, home: string | null | undefined): string {
  if (!home) return path;
  const base = home.length > 1 ? home.replace(/\/+$/, "") : home;
  if (path === base) return "~";
  if (base === "/" || !path.startsWith(base + "/")) return path;
  return "~" + path.slice(base.length);
}

export function sessionSubtitle(session: Session): string {
  if (!session.metadata) return t("status.unknown");
  return pathRelativeToHome(str(session.metadata.path) ?? "", str(session.metadata.homeDir));
}

/** Sessions of one machine and folder share a picture. */
export function sessionAvatarId(session: Session): string {
  const machineId = str(session.metadata?.machineId);
  const path = str(session.metadata?.path);
  return machineId && path ? `${machineId}:${path}` : session.id;
}

export const sessionFlavor = (session: Session): string | null => str(session.metadata?.flavor);
export const hasDraft = (session: Session): boolean => typeof session.draft === "string" && session.draft.trim().length > 0;

export type SessionState = "disconnected" | "permission_required" | "thinking" | "waiting";
export interface SessionStatus {
  state: SessionState;
  text: string;
  color: string;
  pulsing: boolean;
  connected: boolean;
}

const THINKING = [
  "Accomplishing", "Actioning", "Actualizing", "Baking", "Booping", "Brewing", "Calculating", "Cerebrating", "Channelling", "Churning",
  "Clauding", "Coalescing", "Cogitating", "Computing", "Combobulating", "Concocting", "Conjuring", "Considering", "Contemplating", "Cooking",
  "Crafting", "Creating", "Crunching", "Deciphering", "Deliberating", "Determining", "Discombobulating", "Divining", "Doing", "Effecting",
  "Elucidating", "Enchanting", "Envisioning", "Finagling", "Flibbertigibbeting", "Forging", "Forming", "Frolicking", "Generating", "Germinating",
  "Hatching", "Herding", "Honking", "Ideating", "Imagining", "Incubating", "Inferring", "Manifesting", "Marinating", "Meandering",
  "Moseying", "Mulling", "Mustering", "Musing", "Noodling", "Percolating", "Perusing", "Philosophising", "Pontificating", "Pondering",
  "Processing", "Puttering", "Puzzling", "Reticulating", "Ruminating", "Scheming", "Schlepping", "Shimmying", "Simmering", "Smooshing",
  "Spelunking", "Spinning", "Stewing", "Sussing", "Synthesizing", "Thinking", "Tinkering", "Transmuting", "Unfurling", "Unravelling",
  "Vibing", "Wandering", "Whirring", "Wibbling", "Wizarding", "Working", "Wrangling",
];

// The verb follows the turn (id and start time), so a row drawn again keeps its word.
function thinkingVerb(session: Session): string {
  let h = 0;
  const seed = `${session.id}:${session.thinkingAt}`;
  for (let i = 0; i < seed.length; i++) h = (Math.imul(h, 31) + seed.charCodeAt(i)) | 0;
  return THINKING[Math.abs(h) % THINKING.length].toLowerCase() + "…";
}

export function hasPendingRequests(session: Session): boolean {
  const requests = session.agentState?.requests;
  return typeof requests === "object" && requests !== null && Object.keys(requests).length > 0;
}

export function sessionStatus(session: Session, now: number): SessionStatus {
  if (session.presence !== "online")
    return { state: "disconnected", text: lastSeenText(session.activeAt, now), color: "#999", pulsing: false, connected: false };
  if (hasPendingRequests(session))
    return { state: "permission_required", text: t("status.permissionRequired"), color: "#FF9500", pulsing: true, connected: true };
  if (session.thinking) return { state: "thinking", text: thinkingVerb(session), color: "#007AFF", pulsing: true, connected: true };
  return { state: "waiting", text: t("status.online"), color: "#34C759", pulsing: false, connected: true };
}

/** "last seen …"; a time never recorded (0) is no date at all, so it reads "offline". */
export function lastSeenText(activeAt: number, now: number): string {
  if (!(activeAt > 0)) return t("status.offline");
  return t("status.lastSeen", { time: relativeTime(activeAt, now) });
}

export function relativeTime(at: number, now: number): string {
  const seconds = Math.max(0, Math.floor((now - at) / 1000));
  if (seconds < 60) return t("time.justNow");
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return t("time.minutesAgo", { count: minutes });
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return t("time.hoursAgo", { count: hours });
  const days = Math.floor(hours / 24);
  if (days < 7) return t("sessionHistory.daysAgo", { count: days });
  const date = new Date(at);
  const sameYear = date.getFullYear() === new Date(now).getFullYear();
  return date.toLocaleDateString(undefined, sameYear ? { month: "short", day: "numeric" } : { month: "short", day: "numeric", year: "numeric" });
}

/**
 * The local calendar day of a time, counted from 1970-01-01. Counting days
 * rather than dividing milliseconds keeps a 23- or 25-hour day (a clock
 * change) from shifting the count.
 */
export function localDay(ms: number): number {
  const d = new Date(ms);
  return Math.round(Date.UTC(d.getFullYear(), d.getMonth(), d.getDate()) / 86_400_000);
}

export function dayCaption(day: number, today: number): string {
  const ago = today - day;
  if (ago <= 0) return t("sessionHistory.today");
  if (ago === 1) return t("sessionHistory.yesterday");
  return t("sessionHistory.daysAgo", { count: ago });
}

export function machineName(machine: Machine | undefined, fallbackId: string): string {
  const meta = machine?.metadata;
  return str(meta?.displayName) || str(meta?.host) || fallbackId;
}

/** The to-do counter of a row: completed / all, only while something is left. */
export function todoCounter(session: Session): { done: number; total: number } | null {
  if (!Array.isArray(session.todos) || session.todos.length === 0) return null;
  const total = session.todos.length;
  const done = session.todos.filter((item) => (item as { status?: unknown } | null)?.status === "completed").length;
  return done === total ? null : { done, total };
}

/** Unstaged line changes of a project, when its status has been read at least once. */
export function gitLines(status: unknown): { added: number; removed: number } | null {
  const git = status as Partial<GitStatus> | null | undefined;
  if (!git || typeof git !== "object" || !(Number(git.lastUpdatedAt) > 0)) return null;
  const added = Number(git.unstagedLinesAdded) || 0;
  const removed = Number(git.unstagedLinesRemoved) || 0;
  return added > 0 || removed > 0 ? { added, removed } : null;
}
