// @vitest-environment jsdom
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { preloadScreens } from "../../app/routes";
import { click, dialogs, fakeCore, hello, mountApp, pressDialog, settle, type, UserError, type Handler, type Mounted } from "../../testing/fakeCore";
import { languageReload } from "./SettingsLanguage";

const signedIn = (extra: Record<string, unknown> = {}) => hello({ auth: { status: "signedIn", error: null }, ...extra });

let app: Mounted | null = null;
// Loading every screen's code once up front keeps it out of the first test's time.
beforeAll(() => preloadScreens(), 120_000);
beforeEach(() => window.history.replaceState(null, "", "/"));
afterEach(() => {
  app?.unmount();
  app = null;
});

async function open(path: string, handlers: Record<string, Handler>) {
  window.history.replaceState(null, "", path);
  const core = fakeCore({ "changelog.lastViewed": () => ({ version: 0 }), ...handlers });
  app = await mountApp(core.client);
  return { core, app };
}

const all = (selector: string) => [...app!.container.querySelectorAll(selector)];
const texts = (testId: string) => all(`[data-testid="${testId}"] .row-title`).map((e) => e.textContent);

describe("settings index", () => {
  it("lists machines by name with host, platform and status, and opens a machine", async () => {
    const machine = (id: string, active: boolean, metadata: Record<string, unknown>) => ({ id, active, metadata, seq: 0, createdAt: 0, updatedAt: 0, activeAt: 0, metadataVersion: 1, daemonState: null, daemonStateVersion: 0 });
    const store = { machines: { a: machine("a", true, { host: "box", displayName: "Work", platform: "linux" }), b: machine("b", false, { host: "pi" }) } };
    const { app } = await open("/settings", { hello: signedIn({ store }) });
    const rows = all("[data-testid=row-machine]");
    expect(rows.map((r) => [r.querySelector(".row-title")?.textContent, r.querySelector(".row-subtitle")?.textContent])).toEqual([
      ["Work", "box • linux • online"],
      ["pi", "offline"],
    ]);
    expect(app.q("settings-logo")).not.toBeNull();
    await click(rows[1]);
    expect(window.location.pathname).toBe("/machine/b");
  });

  it("turns developer mode on with the tenth tap on Version, and shows the developer entry", async () => {
    let local = { devModeEnabled: false };
    const { core, app } = await open("/settings", {
      hello: signedIn(),
      "localSettings.apply": ({ delta }) => ((local = { ...local, ...delta }), { localSettings: local }),
    });
    expect(app.q("group-developer")).toBeNull();
    for (let i = 0; i < 9; i++) await click(app.q("row-version"));
    expect(core.calls).not.toContain("localSettings.apply");
    await click(app.q("row-version"));
    expect(core.params["localSettings.apply"]).toEqual([{ delta: { devModeEnabled: true } }]);
    expect(dialogs(app.container)).toEqual([["Developer Mode", "Developer mode enabled", "OK"]]);
    await pressDialog(app.container, "OK");
    await click(app.q("row-developer"));
    expect(window.location.pathname).toBe("/dev");
    expect(texts("dev-index")).toEqual(["Developer Log", "Store and Connection", "Rendering Gallery", "Voice assistant"]);
  });

  it("shows a refused disconnect once, then the row works again", async () => {
    const profile = { id: "u", timestamp: 0, firstName: null, lastName: null, avatar: null, connectedServices: [], github: { id: 1, login: "octo", name: "Octo", avatar_url: "" } };
    const { core, app } = await open("/settings", {
      hello: signedIn({ profile }),
      "connect.disconnect": () => {
        throw new UserError("GitHub account not connected");
      },
    });
    expect(app.q("row-github")?.textContent).toContain("Connected as @octo");
    for (let attempt = 1; attempt <= 2; attempt++) {
      await click(app.q("row-github"));
      expect(dialogs(app.container)).toEqual([["Disconnect GitHub", "Are you sure you want to disconnect your GitHub account?", "Cancel", "Disconnect"]]);
      await pressDialog(app.container, "Disconnect");
      expect(dialogs(app.container)).toEqual([["Error", "GitHub account not connected", "OK"]]);
      await pressDialog(app.container, "OK");
      expect(app.q("row-github")?.hasAttribute("disabled")).toBe(false);
      expect(core.params["connect.disconnect"]).toHaveLength(attempt);
    }
  });

  it("opens the GitHub sign-in page the core names", async () => {
    const { core, app } = await open("/settings", { hello: signedIn(), "connect.githubParams": () => ({ url: "https://example.com/login" }), "app.openExternal": () => ({}) });
    await click(app.q("row-github"));
    expect(core.params["app.openExternal"]).toEqual([{ url: "https://example.com/login" }]);
  });
});

describe("account", () => {
  it("shows analytics on when not opted out, and writes the negation", async () => {
    let settings = { analyticsOptOut: false };
    const { core, app } = await open("/settings/account", {
      hello: signedIn(),
      "auth.account": () => ({ publicId: "pub-1", anonId: "anon-1" }),
      "settings.apply": ({ delta }) => ((settings = { ...settings, ...delta }), { settings }),
    });
    expect(app.q("account-public-id")?.textContent).toContain("pub-1");
    const box = app.q("switch-analytics")?.querySelector("input") as HTMLInputElement;
    expect(box.checked).toBe(true);
    await click(box);
    expect(core.params["settings.apply"]).toEqual([{ delta: { analyticsOptOut: true } }]);
    expect((app.q("switch-analytics")?.querySelector("input") as HTMLInputElement).checked).toBe(false);
    expect(app.q("switch-analytics")?.textContent).toContain("No data is shared");
  });
});

describe("appearance and language", () => {
  it("shows an unknown avatar style as Gradient and moves on to Brutalist", async () => {
    const { core, app } = await open("/settings/appearance", {
      hello: signedIn({ settings: { avatarStyle: "unknown" } }),
      "settings.apply": ({ delta }) => ({ settings: { avatarStyle: "unknown", ...delta } }),
    });
    expect(app.q("avatar-row")?.querySelector(".row-detail")?.textContent).toBe("Gradient");
    await click(app.q("avatar-row"));
    expect(core.params["settings.apply"]).toEqual([{ delta: { avatarStyle: "brutalist" } }]);
    expect(app.q("avatar-row")?.querySelector(".row-detail")?.textContent).toBe("Brutalist");
  });

  it("asks before changing the language, stores it, and reloads 100 ms later; the current one asks nothing", async () => {
    const reload = vi.spyOn(languageReload, "run").mockImplementation(() => {});
    const { core, app } = await open("/settings/language", {
      hello: signedIn({ settings: { preferredLanguage: "ru" } }),
      "settings.apply": ({ delta }) => ({ settings: { preferredLanguage: "ru", ...delta } }),
    });
    await click(app.q("language-ru"));
    expect(dialogs(app.container)).toEqual([]);
    await click(app.q("language-ja"));
    expect(dialogs(app.container)).toHaveLength(1);
    await pressDialog(app.container, dialogs(app.container)[0][2]);
    expect(core.calls).not.toContain("settings.apply");
    try {
      await click(app.q("language-ja"));
      await pressDialog(app.container, dialogs(app.container)[0][3]);
      expect(core.params["settings.apply"]).toEqual([{ delta: { preferredLanguage: "ja" } }]);
      expect(languageReload.delayMs).toBe(100);
      await vi.waitFor(() => expect(reload).toHaveBeenCalledTimes(1));
    } finally {
      reload.mockRestore();
    }
  });
});

describe("voice language", () => {
  const languages = [
    { code: null, name: "Auto-detect", nativeName: "Auto-detect", region: null, displayName: "Auto-detect", serviceCode: null },
    { code: "es-ES", name: "Spanish", nativeName: "Español", region: "Spain", displayName: "Spanish (Español) - Spain", serviceCode: "es" },
    { code: "es-MX", name: "Spanish", nativeName: "Español", region: "Mexico", displayName: "Spanish (Español) - Mexico", serviceCode: "es" },
  ];

  it("filters the list, counts what it shows, and stores the choice", async () => {
    const { core, app } = await open("/settings/voice", {
      hello: signedIn(),
      "voice.languages": () => ({ languages }),
      "settings.apply": ({ delta }) => ({ settings: delta }),
    });
    expect(app.q("voice-language-row")?.querySelector(".row-detail")?.textContent).toBe("Auto-detect");
    await click(app.q("voice-language-row"));
    expect(app.q("voice-languages")?.querySelector(".group-footer")?.textContent).toBe("3 languages available");
    await type(app.q("voice-search"), "mex");
    expect(texts("voice-languages")).toEqual(["Spanish (Español) - Mexico"]);
    expect(app.q("voice-languages")?.querySelector(".group-footer")?.textContent).toBe("1 language available");
    await click(app.q("voice-search-clear"));
    expect(texts("voice-languages")).toHaveLength(3);
    await click(all("[data-testid=voice-language]")[2]);
    await settle();
    expect(core.params["settings.apply"]).toEqual([{ delta: { voiceAssistantLanguage: "es-MX" } }]);
    expect(window.location.pathname).toBe("/settings/voice");
    expect(app.q("voice-language-row")?.querySelector(".row-detail")?.textContent).toBe("Spanish (Español) - Mexico");
  });
});
