// The session list as flat rows of known height, ready for the virtual list.
// Active sessions are grouped here (project = folder, then machine) because
// the grouping depends on machine names and the locale's collation, which
// belong to the page.
import type { Machine, Session } from "../../bridge/protocol";
import type { SessionListRow } from "../../core/store";
import { machineName, pathRelativeToHome } from "./display";

export interface ProjectGroup {
  key: string;
  path: string;
  displayPath: string;
  machines: { machineId: string; machineName: string; sessions: Session[] }[];
  first: Session;
}

const NO_MACHINE = "__no_machine__";
const collator = new Intl.Collator();

export function groupProjects(sessions: Session[], machines: Record<string, Machine>): ProjectGroup[] {
  const byPath = new Map<string, { displayPath: string; byMachine: Map<string, Session[]> }>();
  for (const s of sessions) {
    const path = typeof s.metadata?.path === "string" ? s.metadata.path : "";
    const machineId = typeof s.metadata?.machineId === "string" ? s.metadata.machineId : NO_MACHINE;
    let project = byPath.get(path);
    if (!project) {
      const home = typeof s.metadata?.homeDir === "string" ? s.metadata.homeDir : null;
      project = { displayPath: pathRelativeToHome(path, home), byMachine: new Map() };
      byPath.set(path, project);
    }
    const list = project.byMachine.get(machineId);
    if (list) list.push(s);
    else project.byMachine.set(machineId, [s]);
  }
  const projects: ProjectGroup[] = [];
  for (const [path, project] of byPath) {
    const entries = [...project.byMachine].map(([machineId, list]) => {
      const machine = machines[machineId];
      // Only online machines are looked up; the others show their id.
      return {
        machineId,
        machineName: machine?.active ? machineName(machine, machineId) : machineId,
        sessions: [...list].sort((a, b) => b.createdAt - a.createdAt),
      };
    });
    entries.sort((a, b) => collator.compare(a.machineName, b.machineName));
    projects.push({ key: path, path, displayPath: project.displayPath, machines: entries, first: entries[0].sessions[0] });
  }
  return projects.sort((a, b) => collator.compare(a.displayPath, b.displayPath));
}

export type ListRow =
  | { kind: "banner"; key: string; height: number }
  | { kind: "caption"; key: string; height: number; title: string }
  | { kind: "project"; key: string; height: number; project: ProjectGroup; compact: boolean }
  | { kind: "active"; key: string; height: number; session: Session; compact: boolean; first: boolean; last: boolean; machineId: string }
  | { kind: "ended"; key: string; height: number; session: Session; top: boolean; bottom: boolean };

export const ROW_HEIGHT = {
  banner: 72,
  caption: 40,
  project: 40,
  active: 84,
  compact: 56,
  ended: 78,
  /** below the last row of a card */
  gap: 12,
} as const;

export function buildRows(
  rows: SessionListRow[],
  machines: Record<string, Machine>,
  options: { compact: boolean; hideInactive: boolean; banner: boolean },
): ListRow[] {
  const out: ListRow[] = [];
  const visible = options.hideInactive ? rows.filter((r) => r.type === "active-sessions") : rows;
  if (visible.length === 0) return out;
  if (options.banner) out.push({ kind: "banner", key: "banner", height: ROW_HEIGHT.banner });
  visible.forEach((row, i) => {
    if (row.type === "header") out.push({ kind: "caption", key: `h:${row.title}:${i}`, height: ROW_HEIGHT.caption, title: row.title });
    else if (row.type === "active-sessions") {
      for (const project of groupProjects(row.sessions, machines)) {
        out.push({ kind: "project", key: `p:${project.key}`, height: ROW_HEIGHT.project, project, compact: options.compact });
        const all = project.machines.flatMap((m) => m.sessions.map((session) => ({ session, machineId: m.machineId })));
        all.forEach(({ session, machineId }, j) => {
          const last = j === all.length - 1;
          const height = (options.compact ? ROW_HEIGHT.compact : ROW_HEIGHT.active) + (last ? ROW_HEIGHT.gap : 0);
          out.push({ kind: "active", key: `a:${session.id}`, height, session, compact: options.compact, first: j === 0, last, machineId });
        });
      }
    } else {
      const prev = visible[i - 1];
      const next = visible[i + 1];
      const top = !prev || prev.type !== "session";
      const bottom = !next || next.type !== "session";
      out.push({ kind: "ended", key: `s:${row.session.id}`, height: ROW_HEIGHT.ended + (bottom ? ROW_HEIGHT.gap : 0), session: row.session, top, bottom });
    }
  });
  return out;
}

/** Runs of the history screen: newest `updatedAt` first, one run per local day. */
export function historyRuns(sessions: Session[], dayOf: (ms: number) => number): { day: number; sessions: Session[] }[] {
  const sorted = [...sessions].sort((a, b) => b.updatedAt - a.updatedAt);
  const runs: { day: number; sessions: Session[] }[] = [];
  for (const s of sorted) {
    const day = dayOf(s.updatedAt);
    const last = runs[runs.length - 1];
    if (last && last.day === day) last.sessions.push(s);
    else runs.push({ day, sessions: [s] });
  }
  return runs;
}
