// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import { fakeCore, mountApp, settle, type Mounted } from "../../testing/fakeCore";
import { pendingRequests, sessionOfPath } from "./notifications";

let app: Mounted | null = null;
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
  snapshot: { auth: { status: "signedIn", error: null }, store: { sessions } },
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
        sessionId: "s1",
        requestId: "r1",
        actions: [{ id: "approve", label: "Approve" }, { id: "deny", label: "Deny" }],
      },
      { tag: "summary", title: "Quorvel", body: "4 new events in 2 sessions", actions: [] },
    ]);
  });

  it("a notification's activation opens its session, and the core hears which session is on screen", async () => {
    window.history.replaceState(null, "", "/");
    const core = fakeCore({ hello: desktopHello(), "notify.attention": () => ({}), "messages.subscribe": () => new Promise(() => {}) });
    app = await mountApp(core.client);
    core.emit("notify.open", { sessionId: "s1", requestId: "r1" });
    await settle();
    expect(window.location.pathname).toBe("/session/s1");
    expect(core.params["notify.attention"]?.at(-1)).toMatchObject({ sessionId: "s1" });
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
