// The app's first screens in headless Chromium against browser mode, with a
// fresh home directory, so no credentials exist.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { artifacts, FACES, launchBrowser, loadedFaces, sessionRowProblems, startServe } from "./helpers.mjs";

const home = mkdtempSync(path.join(tmpdir(), "quorvel-app-"));
let server;
let browser;

before(async () => {
  server = await startServe([], { HOME: home, XDG_DATA_HOME: path.join(home, "data"), XDG_CONFIG_HOME: path.join(home, "config") });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  server?.stop();
});

const origin = () => `http://127.0.0.1:${server.port}`;

/** A page that has taken the bridge token, so later navigations in the tab keep working. */
async function openApp(options = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...options });
  const page = await context.newPage();
  const requests = [];
  page.on("request", (r) => requests.push(r.url()));
  await page.goto(server.url);
  await page.waitForSelector("[data-testid=app][data-state=ready]");
  return { context, page, requests };
}

const rootBackground = (page) => page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
const surface = (page) => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--colors-surface").trim());

test("with no credentials the welcome screen appears and nothing but the loopback server is contacted", async () => {
  const { context, page, requests } = await openApp();
  await page.waitForSelector("[data-testid=welcome]");
  assert.equal(await page.textContent(".welcome-title"), "Codex and Claude Code mobile client");
  assert.equal(await page.textContent("[data-testid=create-account]"), "Create account");
  assert.equal(await page.textContent("[data-testid=login-mobile]"), "Login with mobile app");
  assert.equal(await page.getAttribute("[data-testid=status-line]", "data-status"), "disconnected");
  // Give any late start-up traffic the chance to show itself.
  await page.waitForTimeout(1500);
  const foreign = requests.filter((url) => {
    const u = new URL(url);
    return !(u.protocol === "data:" || u.host === `127.0.0.1:${server.port}`);
  });
  assert.deepEqual(foreign, [], "every request goes to the loopback server");
  assert.ok(requests.length > 0);
  await page.screenshot({ path: path.join(artifacts, "app-welcome.png") });
  await context.close();
});

test("every bundled text face loads", async () => {
  const { context, page } = await openApp();
  assert.deepEqual(await page.evaluate(loadedFaces), [...FACES].sort());
  await context.close();
});

test("with no stored preference the device language picks the texts", async () => {
  for (const [locale, title] of [
    ["ru-RU", "Мобильный клиент для Codex и Claude Code"],
    // A Chinese tag without a script takes the one its region writes.
    ["zh-TW", "Codex 和 Claude Code 行動用戶端"],
    ["zh", "Codex 和 Claude Code 移动客户端"],
    ["de-DE", "Codex and Claude Code mobile client"],
  ]) {
    const { context, page } = await openApp({ locale });
    await page.waitForSelector("[data-testid=welcome]");
    assert.equal(await page.textContent(".welcome-title"), title, locale);
    await context.close();
  }
});

test("the adaptive theme follows the system scheme live", async () => {
  const { context, page } = await openApp({ colorScheme: "light" });
  assert.equal(await rootBackground(page), "rgb(245, 245, 245)");
  assert.equal(await surface(page), "#ffffff");
  await page.emulateMedia({ colorScheme: "dark" });
  await page.waitForFunction(() => getComputedStyle(document.documentElement).backgroundColor === "rgb(30, 30, 30)");
  assert.equal(await surface(page), "#212121");
  assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--colors-status-connecting").trim()), "#FFFFFF");
  await page.screenshot({ path: path.join(artifacts, "app-welcome-dark.png") });
  await page.emulateMedia({ colorScheme: "light" });
  await page.waitForFunction(() => getComputedStyle(document.documentElement).backgroundColor === "rgb(245, 245, 245)");
  await context.close();
});

test("switching the theme preference repaints with the chosen table", async (t) => {
  const { context, page } = await openApp({ colorScheme: "light" });
  await page.goto(`${origin()}/settings/appearance`);
  await page.waitForSelector("[data-testid=theme-row][data-mode=adaptive]");
  await page.click("[data-testid=theme-row]");
  const outcome = await Promise.race([
    page.waitForSelector("[data-testid=theme-row][data-mode=light]").then(() => "applied"),
    page.waitForSelector("[data-testid=modal]").then(async (m) => `refused: ${await m.textContent()}`),
  ]);
  if (/localSettings\.apply is not available yet/.test(outcome)) {
    // The core on this branch answers the setter with "not available yet"; the
    // test runs as soon as the core serves localSettings.apply.
    t.skip("needs the core's localSettings.apply handler");
    await context.close();
    return;
  }
  assert.equal(outcome, "applied");
  await page.click("[data-testid=theme-row]");
  await page.waitForSelector("[data-testid=theme-row][data-mode=dark]");
  // The system is light, the preference says dark.
  assert.equal(await rootBackground(page), "rgb(30, 30, 30)");
  assert.equal(await surface(page), "#212121");
  // The preference belongs to the core: a reload starts dark straight away.
  await page.reload();
  await page.waitForSelector("[data-testid=theme-row][data-mode=dark]");
  assert.equal(await rootBackground(page), "rgb(30, 30, 30)");
  await page.click("[data-testid=theme-row]");
  await page.waitForSelector("[data-testid=theme-row][data-mode=adaptive]");
  assert.equal(await rootBackground(page), "rgb(245, 245, 245)");
  await context.close();
});

test("a route survives a reload, and the back arrow returns home", async () => {
  const { context, page } = await openApp();
  await page.waitForSelector("[data-testid=welcome]");
  // Through the screen stack: the welcome header's server button.
  await page.click(`[aria-label="Server Configuration"]`);
  await page.waitForSelector("[data-testid=screen][data-route=server]");
  assert.equal(new URL(page.url()).pathname, "/server");
  await page.reload();
  await page.waitForSelector("[data-testid=screen][data-route=server]");
  assert.equal(new URL(page.url()).pathname, "/server");
  await page.click("[data-testid=header-back]");
  await page.waitForSelector("[data-testid=welcome]");
  assert.equal(new URL(page.url()).pathname, "/");

  // Straight to a deep route, then reload it.
  await page.goto(`${origin()}/session/abc123/info`);
  await page.waitForSelector("[data-testid=screen][data-route='session/[id]/info']");
  await page.reload();
  await page.waitForSelector("[data-testid=screen][data-route='session/[id]/info']");
  assert.equal(new URL(page.url()).pathname, "/session/abc123/info");
  // Signed out, the store never becomes ready (the screen's code may still be loading: wait for it).
  await page.waitForSelector("[data-testid=session-info-loading]", { timeout: 10000 });
  await page.click("[data-testid=header-back]");
  await page.waitForSelector("[data-testid=welcome]");

  // A screen whose real version draws its own header still offers the way back.
  await page.goto(`${origin()}/session/abc123`);
  await page.waitForSelector("[data-testid=screen][data-route='session/[id]'] [data-testid=header-back]");
  await page.click("[data-testid=header-back]");
  await page.waitForSelector("[data-testid=welcome]");
  await context.close();
});

/**
 * The core cannot sign in yet, so the signed-in layouts are checked against a
 * stand-in core injected as the shell's bridge object; the page itself is the
 * real one served by browser mode.
 */
function signedInCore(localSettings = {}, store = undefined) {
  return `(() => {
    let local = ${JSON.stringify(localSettings)};
    const store = ${JSON.stringify(store ?? null)} ?? undefined;
    const reply = (id, result) => JSON.stringify({ id, result });
    window.__QUORVEL__ = { host: "desktop", send: async (text) => {
      const { id, method, params } = JSON.parse(text);
      if (method === "hello") return reply(id, { product: "Quorvel", version: "0.1.1", protocol: 1, host: "desktop",
        snapshot: { auth: { status: "signedIn", error: null }, settings: {}, settingsVersion: 1, localSettings: local, profile: {}, store } });
      if (method === "localSettings.apply") {
        local = { ...local, ...params.delta };
        setTimeout(() => window.__QUORVEL__.dispatch?.({ event: "localSettings.changed", data: { localSettings: local } }));
        return reply(id, { localSettings: local });
      }
      return JSON.stringify({ id, error: { message: method + " is not available yet", user: false } });
    } };
  })();`;
}

test("signed in, the layout follows the window: tab bar below 9 inches, sidebar above, live", async () => {
  const context = await browser.newContext({ viewport: { width: 800, height: 600 } });
  const page = await context.newPage();
  await page.addInitScript(signedInCore());
  await page.goto(`${origin()}/`);
  await page.waitForSelector("[data-testid=tab-bar]");
  assert.equal(await page.isVisible("[data-testid=sidebar]"), false);
  await page.setViewportSize({ width: 1000, height: 1200 });
  await page.waitForSelector("[data-testid=sidebar]");
  assert.equal(await page.evaluate(() => document.querySelector("[data-testid=sidebar]").getBoundingClientRect().width), 300);
  assert.equal(await page.getAttribute("[data-testid=sidebar]", "data-title"), "beside");
  await page.setViewportSize({ width: 1500, height: 900 });
  await page.waitForFunction(() => document.querySelector("[data-testid=sidebar]").getBoundingClientRect().width === 360);
  assert.equal(await page.getAttribute("[data-testid=sidebar]", "data-title"), "centred");
  await page.screenshot({ path: path.join(artifacts, "app-tablet.png") });
  // From the sidebar to settings: the first screen after home needs no back arrow.
  await page.click("[data-testid=sidebar-settings]");
  await page.waitForSelector("[data-testid=screen][data-route='settings/index']");
  assert.equal(await page.isVisible("[data-testid=header-back]"), false);
  await page.setViewportSize({ width: 800, height: 600 });
  await page.waitForSelector("[data-testid=header-back]");
  await page.click("[data-testid=header-back]");
  await page.waitForSelector("[data-testid=tab-bar]");
  await context.close();
});

test("against a core that serves localSettings.apply, the theme row switches the colours", async () => {
  const context = await browser.newContext({ viewport: { width: 800, height: 600 }, colorScheme: "light" });
  const page = await context.newPage();
  await page.addInitScript(signedInCore({ themePreference: "adaptive" }));
  await page.goto(`${origin()}/settings/appearance`);
  await page.waitForSelector("[data-testid=theme-row][data-mode=adaptive]");
  assert.equal(await rootBackground(page), "rgb(245, 245, 245)");
  await page.click("[data-testid=theme-row]");
  await page.waitForSelector("[data-testid=theme-row][data-mode=light]");
  assert.equal(await rootBackground(page), "rgb(245, 245, 245)");
  await page.click("[data-testid=theme-row]");
  await page.waitForSelector("[data-testid=theme-row][data-mode=dark]");
  assert.equal(await rootBackground(page), "rgb(30, 30, 30)");
  assert.equal(await surface(page), "#212121");
  assert.equal(await page.textContent("[data-testid=theme-row] .row-detail"), "Dark");
  await page.screenshot({ path: path.join(artifacts, "app-appearance-dark.png") });
  await context.close();
});

/** Sessions with long titles and paths, as the core's snapshot carries them. */
function sessionsStore() {
  const long = "a title long enough to need more room than any phone or sidebar gives it, so it must end in an ellipsis";
  const session = (id, fields) => ({
    id, seq: 1, createdAt: 1, updatedAt: 1, active: false, activeAt: 1, metadataVersion: 1, agentState: null, agentStateVersion: 0,
    dataEncryptionKey: null, thinking: false, thinkingAt: 0, presence: 1, draft: null, permissionMode: "default", ...fields,
  });
  const sessions = {
    a: session("a", { active: true, presence: "online", metadata: { path: "/home/dev/projects/" + "deeply-nested/".repeat(8) + "app", summary: { text: long } } }),
    b: session("b", { active: true, presence: "online", agentState: { requests: { r: {} } }, metadata: { path: "/srv/x" } }),
    c: session("c", { metadata: { path: "/home/dev/" + "x".repeat(120) } }),
  };
  return {
    sessions, isDataReady: true,
    sessionListViewData: [{ type: "active-sessions", sessionIds: ["a", "b"] }, { type: "header", title: "Yesterday" }, { type: "session", sessionId: "c" }],
  };
}

test("signed in, each session row keeps its parts apart and inside it, on a phone and beside the sidebar, light and dark", async () => {
  for (const [name, viewport] of [["phone", { width: 390, height: 844 }], ["tablet", { width: 1000, height: 1200 }]]) {
    for (const colorScheme of ["light", "dark"]) {
      const context = await browser.newContext({ viewport, colorScheme });
      const page = await context.newPage();
      await page.addInitScript(signedInCore({}, sessionsStore()));
      await page.goto(`${origin()}/`);
      await page.waitForSelector("[data-testid=session-row]");
      assert.deepEqual(await page.evaluate(sessionRowProblems), [], `${name}, ${colorScheme}`);
      await page.screenshot({ path: path.join(artifacts, `app-sessions-${name}-${colorScheme}.png`) });
      await context.close();
    }
  }
});
