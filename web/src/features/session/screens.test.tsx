// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { preloadScreens } from "../../app/routes";
import type { Message } from "../../bridge/protocol";
import { click, dialogs, fakeCore, hello, mountApp, pressDialog, settle, type, type Handler, type Mounted } from "../../testing/fakeCore";

const now = Date.now();
const session = (over: Record<string, unknown> = {}) => ({
  id: "s1",
  seq: 7,
  createdAt: now - 3_600_000,
  updatedAt: now,
  active: true,
  activeAt: now,
  metadata: { path: "/home/ada/todo-api", homeDir: "/home/ada", host: "box", machineId: "m1", flavor: "claude", version: "0.9.9" },
  metadataVersion: 1,
  agentState: { controlledByUser: false, requests: { p1: { tool: "Bash", arguments: { command: "npm test" }, createdAt: now - 1000 } } },
  agentStateVersion: 1,
  dataEncryptionKey: null,
  thinking: false,
  thinkingAt: 0,
  presence: "online",
  draft: null,
  permissionMode: "default",
  ...over,
});

const messages: Message[] = [
  {
    id: "t1",
    kind: "tool-call",
    createdAt: 3,
    children: [],
    tool: { name: "Bash", state: "running", input: { command: "npm test" }, createdAt: 3, startedAt: 3, completedAt: null, description: null, permission: { id: "p1", status: "pending" } },
  },
  { id: "e1", kind: "agent-event", createdAt: 2, event: { type: "switch", mode: "plan" } },
  { id: "u1", kind: "user-text", createdAt: 1, text: "add due dates" },
];

const signedIn = (sessions: Record<string, unknown>, ready = true) =>
  hello({ auth: { status: "signedIn", error: null }, store: { sessions, machines: {}, isDataReady: ready } });

let app: Mounted | null = null;
// The first mount loads every screen's code, which takes a while on a busy machine.
beforeAll(() => preloadScreens(), 60_000);
beforeEach(() => window.history.replaceState(null, "", "/"));
afterEach(() => {
  app?.unmount();
  app = null;
});

async function open(path: string, handlers: Record<string, Handler>) {
  window.history.replaceState(null, "", path);
  const core = fakeCore({
    "messages.subscribe": () => ({ sessionId: "s1", messages, isLoaded: true }),
    "messages.unsubscribe": () => ({}),
    "git.refresh": () => ({}),
    "server.get": () => ({}),
    ...handlers,
  });
  app = await mountApp(core.client);
  return { core, app };
}

const key = async (k: string, init: KeyboardEventInit = {}, target: EventTarget = document.activeElement ?? document.body) => {
  await act(async () => void target.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...init })));
  await settle();
};

describe("session screen", () => {
  it("shows the deleted view for a session the store does not have", async () => {
    const { app } = await open("/session/gone", { hello: signedIn({}) });
    expect(app.q("session-deleted")?.textContent).toContain("This session has been permanently removed");
  });

  it("shows the conversation with its header, and answers a request from the card and from the keyboard", async () => {
    const { core, app } = await open("/session/s1", { hello: signedIn({ s1: session() }), "session.allow": () => ({}), "session.deny": () => ({}) });
    expect(app.container.querySelector(".app-header-title")?.textContent).toBe("todo-api");
    expect(app.container.querySelector(".app-header-subtitle")?.textContent).toBe("~/todo-api");
    expect(app.q("msg-user")?.textContent).toBe("add due dates");
    expect(app.q("msg-event")?.textContent).toBe("Switched to plan mode");
    expect(app.q("cli-pill")).not.toBeNull();

    // keys typed into the input stay there
    const input = app.q("agent-input") as HTMLTextAreaElement;
    input.focus();
    await type(input, "a");
    await key("a", {}, input);
    expect(core.calls).not.toContain("session.allow");

    const card = app.container.querySelector("[data-permission-id=p1]")!;
    (card.querySelector(".permission-footer button") as HTMLButtonElement).focus();
    await key("d");
    expect(core.params["session.deny"]).toEqual([{ sessionId: "s1", id: "p1" }]);

    await click(card.querySelector(".permission-allow"));
    expect(core.params["session.allow"]).toEqual([{ sessionId: "s1", id: "p1" }]);
  });

  it("counts waiting requests account-wide and jumps to the oldest with Alt+P", async () => {
    const other = session({ id: "s2", agentState: { requests: { p9: { tool: "Edit", createdAt: now } } } });
    const { app } = await open("/", { hello: signedIn({ s1: session(), s2: other }) });
    expect(app.q("permission-indicator")?.textContent).toContain("2 permission requests waiting");
    await key("p", { altKey: true, code: "KeyP" }, document.body);
    expect(window.location.pathname).toBe("/session/s1");
    // the oldest request's card has the keyboard focus
    for (let i = 0; i < 20 && !document.activeElement?.closest("[data-permission-id]"); i++) await act(async () => new Promise((r) => setTimeout(r, 20)));
    expect(document.activeElement?.closest("[data-permission-id]")?.getAttribute("data-permission-id")).toBe("p1");
  });

  it("acknowledges the CLI pill for this machine at this version", async () => {
    const { core, app } = await open("/session/s1", {
      hello: signedIn({ s1: session() }),
      "localSettings.apply": (p: { delta: unknown }) => ({ localSettings: p.delta }),
    });
    await click(app.q("cli-pill"));
    expect(core.params["localSettings.apply"]).toEqual([{ delta: { acknowledgedCliVersions: { m1: "0.9.9" } } }]);
    expect(app.q("cli-pill")).toBeNull();
  });
});

describe("session info", () => {
  it("archives a connected session after confirming, and offers no delete while connected", async () => {
    const { core, app } = await open("/session/s1/info", { hello: signedIn({ s1: session() }), "session.kill": () => ({ success: true }) });
    expect(app.q("info-session-id")?.textContent).toContain("s1");
    expect(app.q("info-cli-outdated")).not.toBeNull();
    expect(app.q("info-delete")).toBeNull();
    await click(app.q("info-archive"));
    expect(dialogs(app.container)[0]?.slice(0, 2)).toEqual(["Archive Session", "Are you sure you want to archive this session?"]);
    await pressDialog(app.container, "Archive Session");
    expect(core.params["session.kill"]).toEqual([{ sessionId: "s1" }]);
  });

  it("shows the failure of an archive, and offers neither action for an offline session still marked active", async () => {
    const failing = await open("/session/s1/info", { hello: signedIn({ s1: session() }), "session.kill": () => ({ success: false, message: "Machine unreachable" }) });
    await click(failing.app.q("info-archive"));
    await pressDialog(failing.app.container, "Archive Session");
    expect(dialogs(failing.app.container)).toEqual([["Error", "Machine unreachable", "OK"]]);
    failing.app.unmount();
    app = null;

    const offline = await open("/session/s1/info", { hello: signedIn({ s1: session({ presence: now - 1000 }) }) });
    expect(offline.app.q("info-archive")).toBeNull();
    expect(offline.app.q("info-delete")).toBeNull();
  });
});

describe("text selection", () => {
  it("reads the text once from the core and says so when it is gone", async () => {
    const { core, app } = await open("/text-selection?textId=temp_1_abc", { hello: signedIn({}), "tempText.retrieve": () => ({ text: "picked words" }) });
    expect((app.q("text-selection")?.querySelector("textarea") as HTMLTextAreaElement).value).toBe("picked words");
    expect(core.params["tempText.retrieve"]).toEqual([{ id: "temp_1_abc" }]);
    app.unmount();

    const gone = await open("/text-selection?textId=x", { hello: signedIn({}), "tempText.retrieve": () => ({ text: null }) });
    expect(gone.app.q("text-selection-missing")?.textContent).toBe("Text not found or expired");
  });
});
