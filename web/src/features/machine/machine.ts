// The machine screen's rules, kept pure.
import type { Machine, Session } from "../../bridge/protocol";

const str = (v: unknown): string | null => (typeof v === "string" ? v : null);

export const machineTitle = (machine: Machine): string | null => str(machine.metadata?.displayName) || str(machine.metadata?.host);
export const machineHome = (machine: Machine): string | null => str(machine.metadata?.homeDir);

/**
 * The folder a typed path names on the machine: "~" and "~/…" are taken from
 * the home folder, using the home's own separator; anything else as typed.
 */
export function resolveLaunchPath(typed: string, home: string | null): string {
  const text = typed.trim() || "~";
  if (!home) return text;
  const sep = home.lastIndexOf("\\") > home.lastIndexOf("/") ? "\\" : "/";
  const base = home.length > 1 && home.endsWith(sep) ? home.slice(0, -1) : home;
  if (text === "~") return base;
  if (text.startsWith("~/")) return (base.endsWith(sep) ? base : base + sep) + text.slice(2);
  return text;
}

/** Sessions whose metadata names this machine. */
export const machineSessions = (sessions: Record<string, Session>, machineId: string): Session[] =>
  Object.values(sessions).filter((s) => s.metadata?.machineId === machineId);

/** Folders sessions have used on this machine, sorted as plain text. */
export function knownFolders(sessions: Session[]): string[] {
  const paths = new Set<string>();
  for (const s of sessions) {
    const path = str(s.metadata?.path);
    if (path) paths.add(path);
  }
  return [...paths].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

export type DaemonStatus = "likely alive" | "stopped";

/** A daemon saying it shuts down is stopped even while the relay still marks the machine active. */
export function daemonStatus(machine: Machine): DaemonStatus {
  if (machine.metadata?.daemonLastKnownStatus === "shutting-down") return "stopped";
  return machine.active ? "likely alive" : "stopped";
}

/** The metadata written back on rename: a blank name removes the custom one. */
export function renamedMetadata(metadata: Record<string, unknown> | null, answer: string): Record<string, unknown> {
  const next: Record<string, unknown> = { ...(metadata ?? {}) };
  const name = answer.trim();
  if (name) next.displayName = name;
  else delete next.displayName;
  return next;
}

/** A local date and time; nothing for a time never recorded. */
export function dateTime(ms: unknown): string | null {
  const n = typeof ms === "number" ? ms : typeof ms === "string" && ms.trim() !== "" ? Number(ms) : NaN;
  if (!Number.isFinite(n) || n <= 0) return null;
  return new Date(n).toLocaleString();
}
