import { describe, expect, it } from "vitest";
import type { Machine, Session } from "../../bridge/protocol";
import { buildRows, groupProjects } from "./listModel";

const session = (id: string, metadata: Record<string, unknown> | null, createdAt = 1) =>
  ({ id, createdAt, updatedAt: createdAt, active: true, presence: "online", metadata, agentState: null }) as unknown as Session;
const machine = (id: string, active: boolean, metadata: Record<string, unknown>) => ({ id, active, metadata }) as unknown as Machine;

describe("active project groups", () => {
  const machines = {
    m1: machine("m1", true, { host: "zeta" }),
    m2: machine("m2", true, { host: "alpha", displayName: "Beta box" }),
    m3: machine("m3", false, { host: "offline-host" }),
  };

  it("groups by folder, then machine, in collation order", () => {
    const projects = groupProjects(
      [
        session("a", { path: "/home/u/web", homeDir: "/home/u", machineId: "m1" }, 1),
        session("b", { path: "/home/u/web", homeDir: "/home/u", machineId: "m2" }, 2),
        session("c", { path: "/home/u/web", homeDir: "/home/u", machineId: "m1" }, 3),
        session("d", { path: "/srv/api", machineId: "m3" }),
        session("e", null),
        session("f", { path: "/home/u/Zed", homeDir: "/home/u", machineId: "m1" }),
      ],
      machines,
    );
    expect(projects.map((p) => p.displayPath)).toEqual(["", "/srv/api", "~/web", "~/Zed"]);
    const web = projects[2];
    // the machine with the smaller name first; newest session first inside a machine
    expect(web.machines.map((m) => [m.machineName, m.sessions.map((s) => s.id)])).toEqual([
      ["Beta box", ["b"]],
      ["zeta", ["c", "a"]],
    ]);
    expect(web.first.id).toBe("b");
    // an offline machine is not looked up
    expect(projects[1].machines[0].machineName).toBe("m3");
  });

  it("flattens into cards with their corners, and hides ended sessions on request", () => {
    const s = (id: string) => session(id, { path: "/p", machineId: "m1" });
    const rows = [
      { type: "active-sessions" as const, sessions: [s("a"), s("b")] },
      { type: "header" as const, title: "Today" },
      { type: "session" as const, session: s("c") },
      { type: "session" as const, session: s("d") },
      { type: "header" as const, title: "Yesterday" },
      { type: "session" as const, session: s("e") },
    ];
    const flat = buildRows(rows, machines, { compact: false, hideInactive: false, banner: false });
    const shape = flat.map((r) => (r.kind === "ended" ? `${r.session.id}${r.top ? "^" : ""}${r.bottom ? "_" : ""}` : r.kind === "active" ? `${r.session.id}${r.first ? "^" : ""}${r.last ? "_" : ""}` : r.kind));
    expect(shape).toEqual(["project", "a^", "b_", "caption", "c^", "d_", "caption", "e^_"]);
    expect(buildRows(rows, machines, { compact: true, hideInactive: true, banner: true }).map((r) => r.kind)).toEqual(["banner", "project", "active", "active"]);
    // only ended sessions and the filter on: nothing, so the empty state shows
    expect(buildRows(rows.slice(1), machines, { compact: false, hideInactive: true, banner: true })).toEqual([]);
  });
});
