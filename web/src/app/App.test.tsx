// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "./App";
import { greet } from "./greet";
import { preloadScreens } from "./routes";
import { pageReload } from "../features/auth/AuthProvider";
import type { BridgeClient } from "../bridge/client";
import { fakeCore, hello, started } from "../testing/fakeCore";

let container: HTMLDivElement;
let root: Root;

beforeEach(() => {
  window.history.replaceState(null, "", "/");
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
});

async function render(client: BridgeClient) {
  await preloadScreens();
  await act(async () => root.render(<App client={client} />));
  // Start-up awaits fonts, the hello reply and the language's table; let them settle.
  await started(container);
  for (let i = 0; i < 5; i++) await act(async () => new Promise((r) => setTimeout(r, 0)));
}

function resize(width: number, height: number) {
  Object.defineProperty(window, "innerWidth", { configurable: true, value: width });
  Object.defineProperty(window, "innerHeight", { configurable: true, value: height });
  window.dispatchEvent(new Event("resize"));
}

const q = (testId: string) => container.querySelector(`[data-testid="${testId}"]`);
const cssVar = (name: string) => document.documentElement.style.getPropertyValue(name);

describe("start-up", () => {
  it("treats a hello without snapshot as signed out with default settings", async () => {
    const core = fakeCore({ hello: hello() });
    await render(core.client);
    expect(q("app")?.getAttribute("data-state")).toBe("ready");
    expect(q("hello")?.textContent).toBe("Quorvel 0.1.1 · browser · protocol 1");
    expect(q("welcome")).not.toBeNull();
    // The relay server is asked once for the header; a core without the call means the default.
    expect(core.calls).toEqual(["hello", "server.get"]);
  });

  it("names a custom server in the signed-out header instead of the status line", async () => {
    const config = (isCustom: boolean, port: number | null) => ({ url: "", defaultUrl: "", isCustom, info: { hostname: "relay.test", port, isCustom } });
    const core = fakeCore({ hello: hello(), "server.get": () => config(true, 8443) });
    await render(core.client);
    expect(q("welcome")?.querySelector(".app-header-subtitle")?.textContent).toBe("relay.test:8443");
    const plain = fakeCore({ hello: hello(), "server.get": () => config(false, null) });
    act(() => root.unmount());
    root = createRoot(container);
    await render(plain.client);
    expect(q("status-line")).not.toBeNull();
  });

  it("shows what went wrong when stored credentials failed, and offers to sign out", async () => {
    const core = fakeCore({
      hello: hello({ auth: { status: "failed", error: "The stored secret is not 32 bytes" }, settings: {}, settingsVersion: null, localSettings: {}, profile: {} }),
      "auth.logout": () => ({}),
    });
    await render(core.client);
    expect(q("app")?.getAttribute("data-state")).toBe("failed");
    expect(q("startup-failure")?.textContent).toContain("The stored secret is not 32 bytes");
    pageReload.run = vi.fn();
    await act(async () => (q("startup-sign-out") as HTMLButtonElement).click());
    expect(core.calls).toContain("auth.logout");
    expect(pageReload.run).toHaveBeenCalledOnce();
  });

  it("says so when the core cannot be reached", async () => {
    const core = fakeCore({});
    await render(core.client);
    expect(q("app")?.getAttribute("data-state")).toBe("failed");
    expect(q("startup-failure")?.textContent).toContain("could not reach its core: hello is not available yet");
  });

  it("starts in the stored language and theme, and repaints when the core changes the preference", async () => {
    const core = fakeCore({
      hello: hello({ auth: { status: "signedOut", error: null }, settings: { preferredLanguage: "ru" }, settingsVersion: 3, localSettings: { themePreference: "dark" }, profile: {} }),
    });
    await render(core.client);
    expect(document.documentElement.lang).toBe("ru");
    expect(container.querySelector(".welcome-title")?.textContent).toBe("Мобильный клиент для Codex и Claude Code");
    expect(cssVar("--colors-surface")).toBe("#212121");
    expect(document.documentElement.style.backgroundColor).toBe("rgb(30, 30, 30)");
    await act(async () => core.emit("localSettings.changed", { localSettings: { themePreference: "light" } }));
    expect(cssVar("--colors-surface")).toBe("#ffffff");
    expect(document.documentElement.style.backgroundColor).toBe("rgb(245, 245, 245)");
  });

  it("takes the hello the entry script sent before the app's code loaded, and the events that followed it", async () => {
    const core = fakeCore({ hello: hello() });
    const greeting = greet(core.client);
    await greeting;
    // A sign-in finishing while the app's code is still loading.
    core.emit("auth.changed", { status: "signedIn", error: null });
    await preloadScreens();
    await act(async () => root.render(<App client={core.client} greeting={greeting} />));
    for (let i = 0; i < 5; i++) await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(core.calls.filter((c) => c === "hello")).toHaveLength(1);
    expect(q("welcome")).toBeNull();
    expect(q("tab-bar")).not.toBeNull();
  });

  it("shows the main view once the core reports a sign-in", async () => {
    const core = fakeCore({ hello: hello() });
    await render(core.client);
    expect(q("welcome")).not.toBeNull();
    await act(async () => core.emit("auth.changed", { status: "signedIn", error: null }));
    expect(q("welcome")).toBeNull();
    // jsdom's window is 1024 × 768: an 8-inch diagonal at 160 points per inch, so the phone layout.
    expect(q("tab-bar")).not.toBeNull();
    expect(q("sidebar")).toBeNull();
    // Growing the window past 9 inches switches to the sidebar live.
    await act(async () => resize(1400, 900));
    expect(q("sidebar")).not.toBeNull();
    expect((q("sidebar") as HTMLElement).style.width).toBe("360px");
    expect(q("main-filler")).not.toBeNull();
    await act(async () => resize(1024, 768));
    expect(q("tab-bar")).not.toBeNull();
  });
});

describe("signed-in session list", () => {
  it("lists the sessions the core publishes and follows its changes", async () => {
    const store = {
      sessions: {
        live: { id: "live", active: true, presence: "online", thinking: true, updatedAt: 3, metadata: { path: "/home/u/web-app" }, agentState: null },
        old: { id: "old", active: false, updatedAt: 1, metadata: { path: "/home/u/notes", summary: { text: "Fix the tests" } }, agentState: null },
      },
      machines: {},
      sessionsData: null,
      sessionListViewData: [
        { type: "active-sessions", sessionIds: ["live"] },
        { type: "header", title: "Yesterday" },
        { type: "session", sessionId: "old" },
      ],
      isDataReady: true,
    };
    const core = fakeCore({ hello: hello({ auth: { status: "signedIn", error: null }, store }) });
    await render(core.client);
    const names = () => [...container.querySelectorAll(".session-row-name")].map((e) => e.textContent);
    expect(names()).toEqual(["web-app", "Fix the tests"]);
    expect(container.querySelector(".session-list-header")?.textContent).toBe("Yesterday");
    expect(container.querySelector(".session-state-thinking")).not.toBeNull();

    await act(async () =>
      core.emit("store.changed", {
        sessions: { upserts: [], removed: ["old"] },
        lists: { from: 0, to: 1, part: 0, more: false, sessionsData: [], sessionListViewData: [{ at: 1, remove: 2, insert: [] }] },
      }),
    );
    expect(names()).toEqual(["web-app"]);
  });
});

function type(input: HTMLInputElement, value: string) {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
}

const key = (target: EventTarget, init: KeyboardEventInit) => target.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));

describe("developer gallery", () => {
  it("shows only in developer mode", async () => {
    window.history.replaceState(null, "", "/dev/gallery");
    const core = fakeCore({
      hello: hello({ auth: { status: "signedIn", error: null }, settings: {}, settingsVersion: null, localSettings: {}, profile: {} }),
    });
    await render(core.client);
    expect(q("not-available")).not.toBeNull();
    expect(container.querySelector(".gallery")).toBeNull();
    await act(async () => core.emit("localSettings.changed", { localSettings: { devModeEnabled: true } }));
    expect(q("not-available")).toBeNull();
    expect(container.querySelector("[data-gallery=tools] .gallery-item")).not.toBeNull();
  });
});

describe("command palette", () => {
  it("stays closed unless the device setting enables it", async () => {
    const core = fakeCore({ hello: hello() });
    await render(core.client);
    await act(async () => key(window, { key: "k", ctrlKey: true }));
    expect(q("command-palette")).toBeNull();
  });

  it("opens on Ctrl+K, filters, moves with the arrows, runs with Enter and closes with Escape", async () => {
    const core = fakeCore({
      hello: hello({ auth: { status: "signedOut", error: null }, settings: {}, settingsVersion: null, localSettings: { commandPaletteEnabled: true }, profile: {} }),
    });
    await render(core.client);
    let event!: boolean;
    await act(async () => void (event = key(window, { key: "k", ctrlKey: true })));
    expect(event, "the shortcut's default handling is stopped").toBe(false);
    const input = q("command-palette")!.querySelector("input")!;
    expect(input.placeholder).toBe("Type a command or search...");
    expect([...container.querySelectorAll(".palette-category")].map((e) => e.textContent)).toEqual(["Sessions", "Navigation", "System"]);

    await act(async () => type(input, "account"));
    const selected = () => container.querySelector(".palette-item.selected")?.getAttribute("data-testid");
    expect(selected()).toBe("command-account");
    await act(async () => key(input, { key: "ArrowDown" }));
    expect(selected()).toBe("command-sign-out");
    await act(async () => key(input, { key: "ArrowDown" }));
    expect(selected()).toBe("command-sign-out");
    await act(async () => key(input, { key: "ArrowUp" }));
    await act(async () => key(input, { key: "Enter" }));
    expect(q("command-palette")).toBeNull();
    expect(window.location.pathname).toBe("/settings/account");
    expect(q("screen")?.getAttribute("data-route")).toBe("settings/account");

    await act(async () => key(window, { key: "K", metaKey: true }));
    await act(async () => type(q("command-palette")!.querySelector("input")!, "nothing like this"));
    expect(q("command-palette")!.textContent).toContain("No commands found");
    await act(async () => key(q("command-palette")!.querySelector("input")!, { key: "Escape" }));
    expect(q("command-palette")).toBeNull();
  });
});
