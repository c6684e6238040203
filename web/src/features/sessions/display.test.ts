import { afterAll, describe, expect, it } from "vitest";
import type { Session } from "../../bridge/protocol";
import { dayCaption, gitLines, localDay, pathRelativeToHome, sessionAvatarId, sessionStatus, todoCounter } from "./display";
import { historyRuns } from "./listModel";

const session = (fields: Partial<Session>): Session =>
  ({ id: "s", seq: 1, createdAt: 1, updatedAt: 1, active: false, activeAt: 0, metadata: null, metadataVersion: 1, agentState: null, agentStateVersion: 0,
    dataEncryptionKey: null, thinking: false, thinkingAt: 0, presence: 0, draft: null, permissionMode: "default", ...fields }) as Session;

describe("session display rules", () => {
  it.each([
    ["/home/ann/src/app", "/home/ann", "~/src/app"],
    ["/home/ann", "/home/ann/", "~"],
    ["/home/ann2/x", "/home/ann", "/home/ann2/x"],
    ["/srv/x", "/home/ann", "/srv/x"],
    ["/srv/x", null, "/srv/x"],
  ])("%s under %s → %s", (path, home, shown) => {
    expect(pathRelativeToHome(path, home)).toBe(shown);
  });

  it("shares one avatar per machine and folder", () => {
    expect(sessionAvatarId(session({ id: "a", metadata: { machineId: "m", path: "/p" } }))).toBe("m:/p");
    expect(sessionAvatarId(session({ id: "a", metadata: { path: "/p" } }))).toBe("a");
  });

  it("never shows a 1970 last seen for a time that was never recorded", () => {
    const now = Date.UTC(2026, 11, 17);
    expect(sessionStatus(session({ activeAt: 0 }), now).text).toBe("offline");
    expect(sessionStatus(session({ activeAt: now - 3 * 3600_000 }), now).text).toBe("last seen 3 hours ago");
    expect(sessionStatus(session({ presence: "online", agentState: { requests: { r: {} } } }), now).state).toBe("permission_required");
  });

  it("counts to-dos only while some are open, and git lines only once read", () => {
    const todos = (...states: string[]) => session({ todos: states.map((status) => ({ status })) });
    expect(todoCounter(todos("completed", "completed", "pending", "in_progress", "pending"))).toEqual({ done: 2, total: 5 });
    expect(todoCounter(todos("completed", "completed"))).toBeNull();
    expect(todoCounter(session({}))).toBeNull();
    expect(gitLines({ lastUpdatedAt: 0, unstagedLinesAdded: 3 })).toBeNull();
    expect(gitLines({ lastUpdatedAt: 5, unstagedLinesAdded: 0, unstagedLinesRemoved: 0 })).toBeNull();
    expect(gitLines({ lastUpdatedAt: 5, unstagedLinesAdded: 3, unstagedLinesRemoved: 0 })).toEqual({ added: 3, removed: 0 });
  });
});

describe("history days across a clock change", () => {
  const saved = process.env.TZ;
  process.env.TZ = "Europe/Berlin"; // clocks go forward on 2026-03-29
  afterAll(() => {
    process.env.TZ = saved;
  });
  const at = (d: number, h: number) => new Date(2026, 2, d, h).getTime();

  it.each([
    // the 23-hour day: a plain millisecond division would say "Today"
    [at(29, 15), at(28, 12), "Yesterday"],
    // two days spanning it: a division would say "1 day ago" under "Yesterday"
    [at(30, 12), at(28, 12), "2 days ago"],
    [at(30, 0), at(29, 23), "Yesterday"],
  ])("today %s, updated %s → %s", (now, updated, caption) => {
    const [run] = historyRuns([session({ updatedAt: updated })], localDay);
    expect(dayCaption(run.day, localDay(now))).toBe(caption);
  });
});
