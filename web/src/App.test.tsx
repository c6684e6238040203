// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { App } from "./App";
import { BridgeClient, type Transport } from "./bridge/client";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

type Handler = (params: unknown) => unknown;

/** A core stand-in: answers calls from a table and can push events. */
function fakeCore(handlers: Record<string, Handler>) {
  let listener: (text: string) => void = () => {};
  const calls: string[] = [];
  const transport: Transport = {
    ready: Promise.resolve(),
    send(text) {
      const { id, method, params } = JSON.parse(text);
      calls.push(method);
      queueMicrotask(() => {
        try {
          const handler = handlers[method];
          if (!handler) throw new Error(`${method} is not available yet`);
          listener(JSON.stringify({ id, result: handler(params) }));
        } catch (e) {
          listener(JSON.stringify({ id, error: { message: (e as Error).message, user: false } }));
        }
      });
    },
    onMessage(l) {
      listener = l;
    },
  };
  return { client: new BridgeClient(transport), calls, emit: (event: string, data: unknown) => listener(JSON.stringify({ event, data })) };
}

const hello = (snapshot?: unknown) => () => ({ product: "Quorvel", version: "0.1.1", protocol: 1, host: "browser", snapshot });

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
  await act(async () => root.render(<App client={client} />));
  // Start-up awaits fonts and the hello reply; let them settle.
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
    expect(core.calls).toEqual(["hello"]);
  });

  it("shows what went wrong when stored credentials failed, and offers to sign out", async () => {
    const core = fakeCore({
      hello: hello({ auth: { status: "failed", error: "The stored secret is not 32 bytes" }, settings: {}, settingsVersion: null, localSettings: {}, profile: {} }),
      "auth.logout": () => ({}),
    });
    await render(core.client);
    expect(q("app")?.getAttribute("data-state")).toBe("failed");
    expect(q("startup-failure")?.textContent).toContain("The stored secret is not 32 bytes");
    await act(async () => (q("startup-sign-out") as HTMLButtonElement).click());
    expect(core.calls).toContain("auth.logout");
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
