// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { preloadScreens } from "../../app/routes";
import { fakeCore, mountApp, settle, type Mounted } from "../../testing/fakeCore";
import { pendingRequests, sessionOfPath } from "./notifications";

let app: Mounted | null = null;
// The first mount loads every screen's code, which takes a while on a busy machine.
beforeAll(() => preloadScreens(), 60_000);
afterEach(() => {
  app?.unmount();
  app = null;
  document.title = "";
});

const desktopHello = (sessions: Record<string, unknown> = {}) => () => ({
  product: "Quorvel",
  version: "0.1.1",
  protocol: 1,
  host: "desktop",
  snapshot: { auth: { status: "signedIn", error: null }, store: { sessions, machines: {}, isDataReady: true } },
});

const permission = {
  tag: "permission:s1:r1",
  kind: "permission",
  sessionId: "s1",
  requestId: "r1",
  titleKey: "notifications.permission",
  params: { session: "todo-api", tool: "Bash" },
  actions: true,
  count: 1,
};

describe("desktop notifications in the page", () => {
  it("hands the core's request back translated, with Approve and Deny, for the host to show", async () => {
    window.history.replaceState(null, "", "/");
    const core = fakeCore({ hello: desktopHello(), "notify.attention": () => ({}), "notify.present": () => ({ shown: true }) });
    app = await mountApp(core.client);
    expect(core.params["notify.attention"]?.at(-1)).toEqual({ focused: expect.any(Boolean) });
    core.emit("notify.request", { notifications: [permission, { ...permission, tag: "summary", kind: "failure", sessionId: undefined, requestId: undefined, titleKey: "notifications.summary", params: { count: "4", sessions: "2" }, actions: false, count: 4 }] });
    await settle();
    expect(core.params["notify.present"]).toEqual([
      {
        tag: "permission:s1:r1",
        title: "todo-api",
        body: "Wants to use Bash",
        actions: [{ id: "approve", label: "Approve" }, { id: "deny", label: "Deny" }],
        openLabel: "Open",
      },
      { tag: "summary", title: "Quorvel", body: "4 new events in 2 sessions", actions: [], openLabel: "Open" },
    ]);
  });

  it("a permission notification's activation opens its session on the request's card, and the core hears which session is on screen", async () => {
    window.history.replaceState(null, "", "/");
    const now = Date.now();
    const s1 = {
      id: "s1", seq: 3, createdAt: now - 60_000, updatedAt: now, active: true, activeAt: now, metadata: { path: "/home/ada/todo-api", host: "box" }, metadataVersion: 1,
      agentState: { requests: { r1: { tool: "Bash", arguments: { command: "npm test" }, createdAt: now - 1000 } } }, agentStateVersion: 1,
      dataEncryptionKey: null, thinking: false, thinkingAt: 0, presence: "online", draft: null, permissionMode: "default",
    };
    const filler = Array.from({ length: 3 }, (_, i) => ({ id: `u${i}`, kind: "user-text", createdAt: 40 - i, text: `line ${i}` }));
    const card = {
      id: "t1", kind: "tool-call", createdAt: 50, children: [],
      tool: { name: "Bash", state: "running", input: { command: "npm test" }, createdAt: 50, startedAt: 50, completedAt: null, description: null, permission: { id: "r1", status: "pending" } },
    };
    const core = fakeCore({
      hello: desktopHello({ s1 }),
      "notify.attention": () => ({}),
      "messages.subscribe": () => ({ sessionId: "s1", messages: [card, ...filler], isLoaded: true }),
      "messages.unsubscribe": () => ({}),
      "git.refresh": () => ({}),
      "server.get": () => ({}),
    });
    app = await mountApp(core.client);
    core.emit("notify.open", { sessionId: "s1", requestId: "r1" });
    await settle();
    expect(window.location.pathname).toBe("/session/s1");
    expect(core.params["notify.attention"]?.at(-1)).toMatchObject({ sessionId: "s1" });
    for (let i = 0; i < 20 && !document.activeElement?.closest("[data-permission-id]"); i++) await act(async () => new Promise((r) => setTimeout(r, 20)));
    expect(document.activeElement?.closest("[data-permission-id]")?.getAttribute("data-permission-id")).toBe("r1");
  });

  it("counts the waiting requests of running sessions for the badge", () => {
    const sessions = [
      { presence: "online", agentState: { requests: { a: {}, b: {} } } },
      { presence: 1234, agentState: { requests: { c: {} } } },
      { presence: "online", agentState: null },
    ];
    expect(pendingRequests(sessions)).toBe(2);
    expect(sessionOfPath("/session/abc/info")).toBe("abc");
    expect(sessionOfPath("/settings")).toBeUndefined();
  });
});
