import { describe, expect, it } from "vitest";
import type { Message, Session } from "../bridge/protocol";
import { applyListsPatch, applyStorePatch, emptyStore, sessionListRows, storeFromSnapshot, upsertMessages, type StoreState } from "./store";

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
      lists: { from: 0, to: 1, part: 0, more: false, sessionsData: [{ at: 0, remove: 0, insert: ["offline", { sessionId: "a" }] }], sessionListViewData: [] },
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

  describe("a sub-agent's tool call sent as its change", () => {
    const child = (id: string, text: string): Message => ({ id, kind: "agent-text", createdAt: 1, text });
    const task = (state: string, children: Message[]): Message => ({
      id: "t",
      kind: "tool-call",
      createdAt: 5,
      tool: { name: "Task", state, presentation: { title: `${children.length} steps` } },
      children,
    });
    const delta = (state: string, count: number, childrenUpserts: Message[]): Message => {
      const { children: _, ...fields } = task(state, []);
      return { ...fields, tool: { name: "Task", state, presentation: { title: `${count} steps` } }, childrenUpserts };
    };
    const inner = (children: Message[]): Message => ({ id: "n", kind: "tool-call", createdAt: 1, tool: { name: "Task", state: "running" }, children });
    const innerDelta = (childrenUpserts: Message[]): Message => ({ id: "n", kind: "tool-call", createdAt: 1, tool: { name: "Task", state: "running" }, childrenUpserts });

    // Each step: the change as sent, and the whole message it must equal once merged.
    const steps: [string, Message, Message][] = [
      ["a new child", delta("running", 3, [child("c", "c")]), task("running", [child("a", "a"), child("b", "b"), child("c", "c")])],
      ["a child changed after it was added", delta("running", 3, [child("b", "b2")]), task("running", [child("a", "a"), child("b", "b2"), child("c", "c")])],
      ["the task's own fields", delta("completed", 3, []), task("completed", [child("a", "a"), child("b", "b2"), child("c", "c")])],
      ["a nested sub-agent", delta("completed", 4, [inner([child("x", "x")])]), task("completed", [child("a", "a"), child("b", "b2"), child("c", "c"), inner([child("x", "x")])])],
      ["a nested child", delta("completed", 4, [innerDelta([child("y", "y")])]), task("completed", [child("a", "a"), child("b", "b2"), child("c", "c"), inner([child("x", "x"), child("y", "y")])])],
    ];

    it("merges each change into the held message to what the whole message would be", () => {
      let list = [msg("later", 9), task("running", [child("a", "a"), child("b", "b")]), msg("earlier", 1)];
      for (const [what, change, whole] of steps) {
        list = upsertMessages(list, [change]);
        expect(list.map((m) => m.id), what).toEqual(["later", "t", "earlier"]);
        expect(list[1], what).toEqual(whole);
      }
    });

    it("builds several changes of one message in one batch on each other, and replays a change already held", () => {
      const start = [task("running", [child("a", "a"), child("b", "b")])];
      const all = upsertMessages(start, steps.map(([, change]) => change));
      expect(all).toEqual([steps[steps.length - 1][2]]);
      // A page that subscribed after the change was made holds it already.
      expect(upsertMessages([steps[0][2]], [steps[0][1]])).toEqual([steps[0][2]]);
      // Unchanged children stay the same objects.
      expect((all[0].children as Message[])[0]).toBe((start[0].children as Message[])[0]);
    });

    it("drops a change to a message it does not hold", () => {
      const list = [msg("a", 1)];
      expect(upsertMessages(list, [steps[0][1]])).toBe(list);
      expect(upsertMessages([], [steps[0][1], msg("b", 2)]).map((m) => m.id)).toEqual(["b"]);
    });
  });

  describe("the session lists' changes", () => {
    const row = (id: string) => ({ sessionId: id });
    type Lists = NonNullable<Parameters<typeof applyStorePatch>[1]["lists"]>;
    const part = (from: number, to: number, n: number, more: boolean, splices: Lists["sessionsData"]): Lists =>
      ({ from, to, part: n, more, sessionsData: splices, sessionListViewData: [] });
    const held: StoreState = { ...emptyStore(), listsVersion: 3, sessionsData: ["offline", row("a"), row("b"), row("c")] };
    const apply = (start: StoreState, ...patches: Lists[]) => patches.reduce((s, lists) => applyStorePatch(s, { lists }), start);
    const ids = (s: StoreState) => s.sessionsData?.map((e) => (typeof e === "string" ? e : e.sessionId));

    const move = part(3, 4, 0, false, [{ at: 3, remove: 1, insert: [] }, { at: 1, remove: 0, insert: [row("c")] }]);
    const first = part(3, 5, 0, true, [{ at: 1, remove: 3, insert: [row("x")] }]);
    const last = part(3, 5, 1, false, [{ at: 2, remove: 0, insert: [row("y")] }]);
    it.each([
      { name: "a session moved to the top", patches: [move], version: 4, shown: ["offline", "c", "a", "b"] },
      { name: "the same patch twice", patches: [move, move], version: 4, shown: ["offline", "c", "a", "b"] },
      { name: "a patch older than the lists held", patches: [part(2, 3, 0, false, [{ at: 0, remove: 4, insert: [] }])], version: 3, shown: ["offline", "a", "b", "c"] },
      { name: "a patch not built on the lists held", patches: [part(4, 5, 0, false, [{ at: 0, remove: 4, insert: [] }])], version: 3, shown: ["offline", "a", "b", "c"] },
      { name: "a first part alone", patches: [first], version: 3, shown: ["offline", "a", "b", "c"] },
      { name: "all parts", patches: [first, last], version: 5, shown: ["offline", "x", "y"] },
      { name: "a part repeated on the way", patches: [first, first, last, last], version: 5, shown: ["offline", "x", "y"] },
      { name: "the last part without the first", patches: [last], version: 3, shown: ["offline", "a", "b", "c"] },
    ])("$name", ({ patches, version, shown }) => {
      const next = apply(held, ...patches);
      expect(next.listsVersion).toBe(version);
      expect(ids(next)).toEqual(shown);
      expect(held.sessionsData).toHaveLength(4);
    });

    it("gathers a long change aside, keeps the grouped list in step, and starts from nothing on a first load", () => {
      const start = storeFromSnapshot({ sessionsData: null, sessionListViewData: null, listsVersion: 0 });
      const grouped = { type: "active-sessions" as const, sessionIds: ["a"] };
      const half = applyListsPatch(start, { ...part(0, 1, 0, true, [{ at: 0, remove: 0, insert: ["online", row("a")] }]) });
      expect(half.sessionsData).toBeUndefined();
      const done = applyStorePatch({ ...start, ...half }, {
        lists: { ...part(0, 1, 1, false, []), sessionListViewData: [{ at: 0, remove: 0, insert: [grouped] }] },
      });
      expect(done.sessionsData).toEqual(["online", row("a")]);
      expect(done.sessionListViewData).toEqual([grouped]);
      expect(done.pendingLists).toBeNull();
    });
  });
});
