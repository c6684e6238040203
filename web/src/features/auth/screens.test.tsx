// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { clipboard } from "../settings/SettingsAccount";
import { pageReload } from "./AuthProvider";
import { click, dialogs, fakeCore, hello, mountApp, pressDialog, settle, type, UserError, type Handler, type Mounted } from "../../testing/fakeCore";

const KEY = "q2LW1oYmVq4r2bJ8y8yWf4u8kX4lq9l3R2m0a_b-c1Y";
const signedIn = hello({ auth: { status: "signedIn", error: null } });

let app: Mounted | null = null;
beforeEach(() => window.history.replaceState(null, "", "/"));
afterEach(() => {
  app?.unmount();
  app = null;
});

async function open(path: string, handlers: Record<string, Handler>) {
  window.history.replaceState(null, "", path);
  const core = fakeCore(handlers);
  app = await mountApp(core.client);
  return { core, app };
}

/** A reply held until the test releases it. */
function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: Error) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

describe("linking this device", () => {
  it("shows a spinner until the link exists, then its QR code; leaving cancels without a word", async () => {
    const start = deferred<{ linkId: string; url: string }>();
    const { core, app } = await open("/", { hello: hello(), "auth.linkStart": () => start.promise, "auth.linkWait": () => new Promise(() => {}), "auth.linkCancel": () => ({}) });
    await click(app.q("login-mobile"));
    expect(app.q("qr-placeholder")).not.toBeNull();
    expect(app.container.textContent).toContain('3. Tap "Link New Device"');
    start.resolve({ linkId: "L1", url: "quorvel:///account?" + KEY });
    await settle();
    expect(app.q("qr-code")?.getAttribute("data-text")).toBe("quorvel:///account?" + KEY);
    expect(app.q("qr-code")?.getAttribute("width")).toBe("300");
    expect(core.params["auth.linkWait"]).toEqual([{ linkId: "L1" }]);
    await act(async () => window.history.back());
    await settle(10);
    expect(app.q("welcome")).not.toBeNull();
    expect(core.params["auth.linkCancel"]).toEqual([{ linkId: "L1" }]);
    expect(dialogs(app.container)).toEqual([]);
  });

  it("reports a failed start or wait as Authentication failed, and goes home once signed in", async () => {
    const failing = await open("/restore", { hello: hello(), "auth.linkStart": () => { throw new UserError("Authentication failed"); } });
    expect(dialogs(failing.app.container)).toEqual([["Error", "Authentication failed", "OK"]]);
    failing.app.unmount();

    const refused = await open("/restore", { hello: hello(), "auth.linkStart": () => ({ linkId: "L2", url: "quorvel:///account?x" }), "auth.linkWait": () => ({ signedIn: false, cancelled: false }) });
    expect(dialogs(refused.app.container)).toEqual([["Error", "Authentication failed", "OK"]]);
    refused.app.unmount();

    const wait = deferred<{ signedIn: boolean; cancelled: boolean }>();
    const ok = await open("/restore", {
      hello: hello(),
      "auth.linkStart": () => ({ linkId: "L3", url: "quorvel:///account?x" }),
      "auth.linkWait": () => wait.promise,
    });
    // The core publishes the sign-in before it answers the wait.
    await act(async () => ok.core.emit("auth.changed", { status: "signedIn", error: null }));
    wait.resolve({ signedIn: true, cancelled: false });
    await settle();
    expect(window.location.pathname).toBe("/");
    expect(ok.app.q("welcome")).toBeNull();
    expect(dialogs(ok.app.container)).toEqual([]);
  });
});

describe("restoring with the secret key", () => {
  it("refuses an empty key itself and shows the core's message or the fallback", async () => {
    let answer: () => unknown = () => ({});
    const { core, app } = await open("/restore/manual", { hello: hello(), "auth.restore": () => answer() });
    await type(app.q("secret-input"), "   \n ");
    await click(app.q("restore-account"));
    expect(dialogs(app.container)).toEqual([["Error", "Please enter a secret key", "OK"]]);
    expect(core.calls).not.toContain("auth.restore");
    await pressDialog(app.container, "OK");

    answer = () => {
      throw new UserError("Invalid secret key. Please check and try again.");
    };
    await type(app.q("secret-input"), "  abcde-fghij \n");
    await click(app.q("restore-account"));
    expect(core.params["auth.restore"]).toEqual([{ text: "abcde-fghij" }]);
    expect(dialogs(app.container)).toEqual([["Error", "Invalid secret key. Please check and try again.", "OK"]]);
    await pressDialog(app.container, "OK");

    answer = () => {
      throw new Error("internal detail");
    };
    await click(app.q("restore-account"));
    expect(dialogs(app.container)).toEqual([["Error", "Invalid secret key. Please check and try again.", "OK"]]);
    await pressDialog(app.container, "OK");

    answer = () => ({});
    await click(app.q("restore-account"));
    expect(window.location.pathname).toBe("/");
  });
});

describe("terminal approval", () => {
  it("takes the key from the fragment, drops the fragment, and approves with the terminal link", async () => {
    const approve = deferred<object>();
    const { core, app } = await open(`/terminal/connect#key=${KEY}`, { hello: signedIn, "auth.approveTerminal": () => approve.promise });
    expect(window.location.hash).toBe("");
    expect(app.q("terminal-key")?.textContent).toBe("q2LW1oYmVq4r...");
    expect(app.container.textContent).toContain("Link processed locally in browser");
    // Two clicks before the screen redraws still approve once.
    await act(async () => {
      (app.q("terminal-accept") as HTMLElement).click();
      (app.q("terminal-accept") as HTMLElement).click();
    });
    await settle();
    expect(app.q("terminal-accept")?.textContent).toBe("Connecting...");
    expect((app.q("terminal-accept") as HTMLButtonElement).disabled).toBe(true);
    expect((app.q("terminal-reject") as HTMLButtonElement).disabled).toBe(true);
    expect(core.params["auth.approveTerminal"]).toEqual([{ url: "quorvel://terminal?" + KEY }]);
    approve.resolve({});
    await settle();
    expect(dialogs(app.container)).toEqual([["Success", "Terminal connected successfully", "OK"]]);
    await pressDialog(app.container, "OK");
    await settle(10);
    expect(window.location.pathname).toBe("/");
  });

  it("says the link is invalid without a key, and shows the core's refusal", async () => {
    const missing = await open("/terminal/connect#nokey", { hello: signedIn });
    expect(missing.app.q("terminal-invalid")?.textContent).toBe(
      "Invalid Connection LinkThe connection link is missing or invalid. Please check the URL and try again.",
    );
    missing.app.unmount();

    const { core, app } = await open("/", { hello: signedIn, "auth.approveTerminal": () => { throw new UserError("Failed to connect terminal"); } });
    await act(async () => core.emit("auth.terminalLink", { url: "quorvel://terminal?" + KEY }));
    await settle();
    expect(window.location.pathname + window.location.search).toBe("/terminal?" + KEY);
    expect(app.container.textContent).toContain("Link processed locally on device");
    await click(app.q("terminal-accept"));
    expect(dialogs(app.container)).toEqual([["Error", "Failed to connect terminal", "OK"]]);
    expect(app.q("terminal-accept")?.textContent).toBe("Accept Connection");
  });
});

describe("server screen", () => {
  it("prefills a custom server, dims the form while the greeting runs, and shows the refusal until typing", async () => {
    const greeting = deferred<{ ok: boolean; error?: string }>();
    const custom = { url: "http://127.0.0.1:3005", defaultUrl: "https://relay.example", isCustom: true, info: { hostname: "127.0.0.1", port: 3005, isCustom: true } };
    const { app } = await open("/server", {
      hello: hello(),
      "server.get": () => custom,
      "server.validate": () => ({ valid: true }),
      "server.checkGreeting": () => greeting.promise,
    });
    expect((app.q("server-url") as HTMLInputElement).value).toBe("http://127.0.0.1:3005");
    expect(app.q("server-custom-note")?.textContent).toBe("Currently using custom server");
    await type(app.q("server-url"), "http://127.0.0.1:9");
    await click(app.q("server-save"));
    expect(app.q("server-save")?.textContent).toBe("Validating...");
    expect((app.q("server-url") as HTMLInputElement).disabled).toBe(true);
    expect(app.q("server-validating")?.textContent).toBe("Validating server...");
    greeting.resolve({ ok: false, error: "Not a valid Quorvel Server" });
    await settle();
    expect(app.q("server-error")?.textContent).toBe("Not a valid Quorvel Server");
    expect(app.q("server-save")?.textContent).toBe("Save");
    await type(app.q("server-url"), "http://127.0.0.1:3005");
    expect(app.q("server-error")).toBeNull();
  });
});

describe("account backup and logout", () => {
  it("reveals the backup form on request, copies it with a check mark for two seconds, and hides it", async () => {
    const written: string[] = [];
    let fail = false;
    const spy = vi.spyOn(clipboard, "writeText").mockImplementation(async (text) => {
      if (fail) throw new Error("denied");
      written.push(text);
    });
    const { core, app } = await open("/settings/account", { hello: signedIn, "auth.backupKey": () => ({ text: "AAAAA-BBBBB" }) });
    expect(core.calls).not.toContain("auth.backupKey");
    expect(app.q("secret-toggle")?.textContent).toContain("Tap to reveal");
    await click(app.q("secret-toggle"));
    expect(app.q("secret-text")?.textContent).toBe("AAAAA-BBBBB");
    expect(app.q("secret-panel")?.textContent).toContain("SECRET KEY (TAP TO COPY)");
    vi.useFakeTimers();
    try {
      await act(async () => (app.q("secret-panel") as HTMLElement).click());
      expect(written).toEqual(["AAAAA-BBBBB"]);
      expect(app.q("secret-copied")).not.toBeNull();
      expect(dialogs(app.container)).toEqual([["Success", "Secret key copied to clipboard. Store it in a safe place!", "OK"]]);
      await act(async () => vi.advanceTimersByTime(1999));
      expect(app.q("secret-copied")).not.toBeNull();
      await act(async () => vi.advanceTimersByTime(1));
      expect(app.q("secret-copied")).toBeNull();
    } finally {
      vi.useRealTimers();
    }
    await pressDialog(app.container, "OK");
    fail = true;
    await click(app.q("secret-panel"));
    expect(dialogs(app.container)).toEqual([["Error", "Failed to copy secret key", "OK"]]);
    await pressDialog(app.container, "OK");
    await click(app.q("secret-toggle"));
    expect(app.q("secret-panel")).toBeNull();
    expect(app.q("secret-toggle")?.textContent).toContain("Tap to reveal");
    spy.mockRestore();
  });

  it("logs out only after the destructive confirmation", async () => {
    const reload = vi.spyOn(pageReload, "run").mockImplementation(() => {});
    const { core, app } = await open("/settings/account", { hello: signedIn, "auth.logout": () => ({}) });
    await click(app.q("logout"));
    expect(dialogs(app.container)).toEqual([["Logout", "Are you sure you want to logout? Make sure you have backed up your secret key!", "Cancel", "Logout"]]);
    await pressDialog(app.container, "Cancel");
    expect(core.calls).not.toContain("auth.logout");
    await click(app.q("logout"));
    await pressDialog(app.container, "Logout");
    expect(core.calls).toContain("auth.logout");
    expect(reload).toHaveBeenCalled();
    reload.mockRestore();
  });
});
