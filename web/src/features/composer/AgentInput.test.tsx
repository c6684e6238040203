// @vitest-environment jsdom
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { dialogs, fakeCore, hello, mountApp, settle, type, UserError, type Handler, type Mounted } from "../../testing/fakeCore";

const catalogue = {
  agent: "claude",
  permissionModes: [
    { key: "default", name: "Default", nameKey: "agentInput.permissionMode.default", description: null },
    { key: "acceptEdits", name: "Accept Edits", nameKey: "agentInput.permissionMode.acceptEdits", description: null },
    { key: "plan", name: "Plan Mode", nameKey: "agentInput.permissionMode.plan", description: null },
  ],
  models: [{ key: "default", name: "Default", nameKey: null, description: "Use CLI settings" }],
  defaultPermissionMode: "default",
  defaultModel: "default",
  currentPermissionMode: "default",
  currentModel: "default",
};

function session(over: Record<string, unknown> = {}) {
  return {
    id: "s1", seq: 1, createdAt: 1, updatedAt: 1, active: true, activeAt: Date.now(), metadataVersion: 1, agentState: null, agentStateVersion: 0,
    dataEncryptionKey: null, thinking: false, thinkingAt: 0, presence: "online", draft: null, permissionMode: "default",
    metadata: { path: "/home/u/app", machineId: "m1", flavor: "claude", claudeSessionId: "c1", slashCommands: ["deploy"] },
    ...over,
  };
}

let app: Mounted | null = null;
afterEach(() => {
  app?.unmount();
  app = null;
});

async function open(opts: { session?: Record<string, unknown>; machineActive?: boolean; enterToSend?: boolean; handlers?: Record<string, Handler> } = {}) {
  window.history.replaceState(null, "", "/dev/composer");
  const snapshot = {
    auth: { status: "signedIn", error: null },
    localSettings: { devModeEnabled: true },
    settings: { agentInputEnterToSend: opts.enterToSend ?? true },
    store: {
      sessions: { s1: session(opts.session) },
      machines: { m1: { id: "m1", active: opts.machineActive ?? true, metadata: {} } },
      isDataReady: true,
    },
  };
  const core = fakeCore({
    hello: hello(snapshot),
    "agents.catalogue": () => catalogue,
    "session.sendMessage": () => ({}),
    "session.updateDraft": () => ({}),
    "session.updatePermissionMode": () => ({}),
    "session.abort": () => ({}),
    "session.resume": () => ({ type: "success" }),
    "git.searchFiles": () => ({ entries: [] }),
    ...opts.handlers,
  });
  app = await mountApp(core.client);
  const field = app.q("agent-input") as HTMLTextAreaElement;
  return { core, app, field };
}

/** Presses a key in the field; true when the field would have taken it. */
async function press(el: Element, key: string, init: KeyboardEventInit = {}) {
  let taken = true;
  await act(async () => {
    taken = el.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...init }));
  });
  await settle();
  return taken;
}

describe("the agent input", () => {
  it("Enter sends the text as typed; blank text, Shift+Enter and a composition are left to the field", async () => {
    const { core, field } = await open();
    await type(field, "   ");
    expect(await press(field, "Enter")).toBe(true);
    await type(field, "  fix it  ");
    expect(await press(field, "Enter", { shiftKey: true })).toBe(true);
    expect(await press(field, "Enter", { isComposing: true })).toBe(true);
    expect(core.params["session.sendMessage"]).toBeUndefined();
    expect(await press(field, "Enter")).toBe(false);
    expect(core.params["session.sendMessage"]).toEqual([{ sessionId: "s1", text: "  fix it  " }]);
    expect(field.value).toBe("");
    // The draft went with the send.
    expect(core.params["session.updateDraft"]?.at(-1)).toEqual({ sessionId: "s1", text: "" });
  });

  it("with Enter-to-send off, Enter is a line break and only the button sends", async () => {
    const { core, app, field } = await open({ enterToSend: false });
    await type(field, "hello");
    expect(await press(field, "Enter")).toBe(true);
    expect(core.params["session.sendMessage"]).toBeUndefined();
    await act(async () => (app.q("agent-send") as HTMLElement).click());
    await settle();
    expect(core.params["session.sendMessage"]).toEqual([{ sessionId: "s1", text: "hello" }]);
  });

  it("offers commands after a slash, moves with the arrows, applies with Tab, and Escape closes without aborting", async () => {
    const { core, app, field } = await open();
    await type(field, "/co");
    await settle();
    const rows = () => [...app.container.querySelectorAll("[data-testid=composer-suggestion]")].map((r) => r.textContent);
    expect(rows()[0]).toMatch(/^\/compact/);
    await press(field, "ArrowUp");
    expect(app.container.querySelector("[data-testid=composer-suggestion][aria-selected=true]")).toBe(
      app.container.querySelectorAll("[data-testid=composer-suggestion]")[rows().length - 1],
    );
    await press(field, "ArrowDown");
    expect(await press(field, "Tab")).toBe(false);
    expect(field.value).toBe("/compact ");
    expect(field.selectionStart).toBe(9);

    await type(field, "/de");
    await settle();
    expect(rows().length).toBeGreaterThan(0);
    expect(await press(field, "Escape")).toBe(false);
    expect(rows()).toEqual([]);
    expect(core.params["session.abort"]).toBeUndefined();
    // Without suggestions, Escape stops the agent while it works or waits.
    expect(await press(field, "Escape")).toBe(false);
    await settle(10);
    expect(core.params["session.abort"]).toEqual([{ sessionId: "s1" }]);
  });

  it("Shift+Tab picks the mode after the current one", async () => {
    const { core, field } = await open({ session: { permissionMode: "plan" } });
    expect(await press(field, "Tab", { shiftKey: true })).toBe(false);
    expect(core.params["session.updatePermissionMode"]).toEqual([{ sessionId: "s1", mode: "default" }]);
  });

  it("the settings panel picks a model, stays open, and closes with Escape from its rows", async () => {
    const { core, app } = await open({ handlers: { "session.updateModelMode": () => ({}) } });
    await act(async () => (app.q("composer-settings") as HTMLElement).click());
    await settle();
    const row = app.container.querySelector("[data-testid=composer-model][data-key=default]") as HTMLElement;
    await act(async () => row.click());
    await settle();
    expect(core.params["session.updateModelMode"]).toEqual([{ sessionId: "s1", mode: "default" }]);
    expect(app.q("composer-settings-panel")).not.toBeNull();
    row.focus();
    await press(row, "Escape");
    expect(app.q("composer-settings-panel")).toBeNull();
    expect(document.activeElement).toBe(app.q("composer-settings"));
  });

  it("resumes a session that is not live before sending, and keeps the text when it cannot", async () => {
    const offline = { presence: 1000, active: false };
    const down = await open({ session: offline, machineActive: false });
    await type(down.field, "hello");
    await press(down.field, "Enter");
    expect(dialogs(down.app.container)).toEqual([["Error", "This session cannot be resumed right now. Make sure the machine is online.", "OK"]]);
    expect(down.core.params["session.resume"]).toBeUndefined();
    expect(down.core.params["session.sendMessage"]).toBeUndefined();
    expect(down.field.value).toBe("hello");
    down.app.unmount();

    const refused = await open({ session: offline, handlers: { "session.resume": () => ({ type: "error", errorMessage: "No daemon" }) } });
    await type(refused.field, "hello");
    await press(refused.field, "Enter");
    expect(dialogs(refused.app.container)).toEqual([["Error", "No daemon", "OK"]]);
    expect(refused.core.params["session.sendMessage"]).toBeUndefined();
    refused.app.unmount();

    const up = await open({ session: offline });
    await type(up.field, "hello");
    await press(up.field, "Enter");
    await settle();
    expect(up.core.calls.filter((m) => m === "session.resume" || m === "session.sendMessage")).toEqual(["session.resume", "session.sendMessage"]);
  });

  it("the stop button spins while the abort runs and shakes when it fails", async () => {
    const { app } = await open({ handlers: { "session.abort": () => { throw new UserError("RPC method not available"); } } });
    const stop = () => app.q("composer-stop") as HTMLButtonElement;
    await act(async () => stop().click());
    expect(stop().disabled).toBe(true);
    expect(stop().getAttribute("data-state")).toBe("aborting");
    await act(async () => new Promise((r) => setTimeout(r, 350)));
    await settle();
    expect(stop().getAttribute("data-state")).toBe("idle");
    expect(stop().getAttribute("data-shake")).toBe("1");
  });

  it("fills an untouched field with the stored draft and shows the current mode and model", async () => {
    const { app, field } = await open({ session: { draft: "half a thought", permissionMode: "acceptEdits" } });
    expect(field.value).toBe("half a thought");
    expect(app.q("composer-current-mode")?.textContent).toBe("Accept Edits");
    expect(app.q("composer-current-model")?.textContent).toBe("Default");
  });
});
