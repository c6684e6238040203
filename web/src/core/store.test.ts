import { describe, expect, it } from "vitest";
import type { Message, Session } from "../bridge/protocol";
import { applyStorePatch, emptyStore, sessionListRows, storeFromSnapshot, upsertMessages } from "./store";

const session = (id: string, extra: Partial<Session> = {}) => ({ id, active: false, updatedAt: 1, ...extra }) as Session;
const msg = (id: string, createdAt: number, text = id): Message => ({ id, kind: "user-text", createdAt, text });

describe("the store mirror", () => {
  it("reads anything malformed as the empty store", () => {
    for (const raw of [undefined, null, 5, [], { sessions: [1], feed: 3, isDataReady: "yes" }]) {
      const store = storeFromSnapshot(raw);
      expect(store.isDataReady).toBe(false);
      expect(store.sessionListViewData).toBeNull();
      expect(store.feed.items).toEqual([]);
    }
  });

  it("applies upserts and removals by id and keeps untouched parts as they were", () => {
    const start = { ...emptyStore(), sessions: { a: session("a"), b: session("b") } };
    const next = applyStorePatch(start, {
      sessions: { upserts: [session("c"), session("a", { draft: "x" })], removed: ["b"] },
      lists: { sessionsData: ["offline", { sessionId: "a" }], sessionListViewData: [] },
      isDataReady: true,
    });
    expect(Object.keys(next.sessions).sort()).toEqual(["a", "c"]);
    expect(next.sessions.a.draft).toBe("x");
    expect(next.sessionsData).toEqual(["offline", { sessionId: "a" }]);
    expect(next.machines).toBe(start.machines);
    expect(start.sessions.b).toBeDefined();
  });

  it("lays activity fields over the held session and keeps the rest of it, ignoring unknown ids", () => {
    const agentState = { completedRequests: { r1: { tool: "Bash", status: "approved" } } };
    const start = { ...emptyStore(), sessions: { a: session("a", { agentState, draft: "d", seq: 1 }), b: session("b") } };
    const activity = { id: "a", seq: 2, updatedAt: 5, active: true, activeAt: 5, thinking: true, thinkingAt: 5, presence: "online" as const };
    const next = applyStorePatch(start, {
      sessions: { upserts: [], removed: [], activity: [activity, { ...activity, id: "ghost" }] },
    });
    expect(next.sessions.a).toMatchObject({ seq: 2, thinking: true, presence: "online", draft: "d", agentState });
    expect(next.sessions.ghost).toBeUndefined();
    expect(next.sessions.b).toBe(start.sessions.b);
    expect(start.sessions.a.seq).toBe(1);
  });

  it("resolves the grouped list only once data is ready, skipping ids it does not know", () => {
    const base = {
      ...emptyStore(),
      sessions: { a: session("a", { active: true }), b: session("b") },
      sessionListViewData: [
        { type: "active-sessions" as const, sessionIds: ["a", "ghost"] },
        { type: "header" as const, title: "Yesterday" },
        { type: "session" as const, sessionId: "b" },
        { type: "session" as const, sessionId: "ghost" },
      ],
    };
    expect(sessionListRows(base)).toBeNull();
    const rows = sessionListRows({ ...base, isDataReady: true })!;
    expect(rows.map((r) => r.type)).toEqual(["active-sessions", "header", "session"]);
    expect(rows[0].type === "active-sessions" && rows[0].sessions.map((s) => s.id)).toEqual(["a"]);
  });

  it("puts changed messages in place and new ones by time, newest first", () => {
    const list = [msg("c", 30), msg("b", 20), msg("a", 10)];
    const next = upsertMessages(list, [msg("b", 20, "changed"), msg("d", 25), msg("e", 40)]);
    expect(next.map((m) => m.id)).toEqual(["e", "c", "d", "b", "a"]);
    expect(next.find((m) => m.id === "b")?.text).toBe("changed");
    expect(upsertMessages(list, [])).toBe(list);
  });
});
