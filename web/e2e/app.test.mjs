// The app's first screens in headless Chromium against browser mode, with a
// fresh home directory, so no credentials exist.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { artifacts, launchBrowser, startServe } from "./helpers.mjs";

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
  assert.equal(await page.isVisible("[data-testid=not-available]"), true, "a later screen says so honestly");
  await page.click("[data-testid=header-back]");
  await page.waitForSelector("[data-testid=welcome]");
  await context.close();
});
