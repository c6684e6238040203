// The settings screens against the testbed relay: the app in browser mode,
// signed in with a fresh account, headless Chromium pressing the rows.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { artifacts, launchBrowser, startKeyring, startRelay, startServe } from "./helpers.mjs";

const stops = [];
let relay;
let keyring;
let browser;
let home;
let secretFile;
let app;
let context;
let page;

async function startApp() {
  app = await startServe(["--server", relay.url, "--sign-in-secret-file", secretFile], { HOME: home, DBUS_SESSION_BUS_ADDRESS: keyring.address });
  context = await browser.newContext({ viewport: { width: 390, height: 844 }, colorScheme: "light" });
  page = await context.newPage();
  await page.goto(app.url);
  await page.waitForSelector("[data-testid=app][data-state=ready]");
  await page.waitForSelector("[data-testid=tab-bar]");
}

async function stopApp() {
  await context?.close();
  app?.stop();
  await new Promise((resolve) => (app.child.exitCode !== null ? resolve() : app.child.once("exit", resolve)));
}

/** Opens a route of the running app (the bridge token stays in the tab's session storage). */
async function openRoute(route) {
  await page.goto(`http://127.0.0.1:${app.port}${route}`);
  await page.waitForSelector("[data-testid=app][data-state=ready]");
}

async function dialogs() {
  return page.$$eval("[data-testid=modal]", (modals) =>
    modals.map((m) => [m.querySelector(".dialog-title")?.textContent ?? "", m.querySelector(".dialog-message")?.textContent ?? ""]),
  );
}

async function pressDialog(label) {
  await page.click(`[data-testid=modal] button:text-is("${label}")`);
  await page.waitForSelector("[data-testid=modal]", { state: "detached" });
}

async function admin(method, route, body) {
  const response = await fetch(relay.adminUrl + route, { method, headers: { "Content-Type": "application/json" }, body: body && JSON.stringify(body) });
  assert.equal(response.status, 200, `${method} ${route}`);
}

before(async () => {
  relay = await startRelay();
  stops.push(() => relay.stop());
  keyring = await startKeyring();
  stops.push(() => keyring.stop());
  home = mkdtempSync(path.join(tmpdir(), "quorvel-e2e-settings-"));
  secretFile = path.join(home, "secret");
  writeFileSync(secretFile, randomBytes(32).toString("base64url"), { mode: 0o600 });
  browser = await launchBrowser();
  await startApp();
});

after(async () => {
  await context?.close().catch(() => {});
  app?.stop();
  await browser?.close();
  for (const stop of stops.reverse()) stop();
});

test("the language changes to Japanese after a confirmation and reload, survives a restart, and changes back", async () => {
  await openRoute("/settings/language");
  await page.click("[data-testid=language-ja]");
  assert.deepEqual(await dialogs(), [["Language Changed", "The app needs to restart to apply the new language setting."]]);
  const reloaded = page.waitForEvent("load");
  await page.click("[data-testid=modal] .dialog-button:last-child");
  await reloaded;
  await page.waitForFunction(() => document.documentElement.lang === "ja");
  await page.waitForSelector("[data-testid=language-ja][aria-current=true]");
  assert.equal(await page.textContent("[data-testid=language-auto] .row-title"), "自動");

  await stopApp();
  await startApp();
  assert.equal(await page.evaluate(() => document.documentElement.lang), "ja");
  await openRoute("/settings/language");
  await page.click("[data-testid=language-en]");
  const back = page.waitForEvent("load");
  await page.click("[data-testid=modal] .dialog-button:last-child");
  await back;
  await page.waitForFunction(() => document.documentElement.lang === "en");
  await page.waitForSelector("[data-testid=language-en][aria-current=true]");
});

test("the theme row cycles the colours", async () => {
  await openRoute("/settings/appearance");
  const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  await page.waitForSelector("[data-testid=theme-row][data-mode=adaptive]");
  const light = await background();
  await page.click("[data-testid=theme-row]");
  await page.waitForSelector("[data-testid=theme-row][data-mode=light]");
  assert.equal(await background(), light);
  await page.click("[data-testid=theme-row]");
  await page.waitForSelector("[data-testid=theme-row][data-mode=dark]");
  assert.notEqual(await background(), light);
  await page.screenshot({ path: path.join(artifacts, "settings-appearance-dark-phone.png") });
  await page.click("[data-testid=theme-row]");
  await page.waitForSelector("[data-testid=theme-row][data-mode=adaptive]");
  assert.equal(await background(), light);
});

test("typing spa in the voice-language list finds Español", async () => {
  await openRoute("/settings/voice/language");
  await page.waitForSelector("[data-testid=voice-language]");
  assert.equal(await page.locator("[data-testid=voice-language]").count(), 46);
  await page.fill("[data-testid=voice-search]", "spa");
  const titles = await page.locator("[data-testid=voice-language] .row-title").allTextContents();
  assert.deepEqual(titles, ["Spanish (Español) - Spain", "Spanish (Español) - Mexico", "Spanish (Español) - Argentina"]);
  assert.equal(await page.textContent("[data-testid=voice-languages] .group-footer"), "3 languages available");
  await page.screenshot({ path: path.join(artifacts, "settings-voice-language-phone.png") });
});

test("ten taps on Version turn developer mode on, and the developer log shows the core's lines", async () => {
  await openRoute("/settings");
  await page.waitForSelector("[data-testid=row-version]");
  assert.equal(await page.isVisible("[data-testid=row-developer]"), false);
  for (let i = 0; i < 10; i++) await page.click("[data-testid=row-version]");
  await page.waitForSelector("[data-testid=modal]");
  assert.deepEqual(await dialogs(), [["Developer Mode", "Developer mode enabled"]]);
  await pressDialog("OK");
  await page.click("[data-testid=row-developer]");
  await page.click("[data-testid=dev-row-log]");
  await page.waitForFunction(() => document.querySelector("[data-testid=dev-log-lines]")?.textContent?.includes("sync"));
  await page.fill("[data-testid=dev-log-filter]", "no line holds this");
  assert.equal(await page.textContent("[data-testid=dev-log-count]"), "0 lines");
  await page.fill("[data-testid=dev-log-filter]", "");
  await page.screenshot({ path: path.join(artifacts, "settings-devlog-phone.png") });
});

test("a disconnect the relay answers with 404 shows its error once, and the row works again", async () => {
  await openRoute("/settings");
  const { publicId } = await page.evaluate(async () => {
    const ws = new WebSocket(`ws://${location.host}/bridge`);
    await new Promise((resolve, reject) => ((ws.onopen = resolve), (ws.onerror = reject)));
    ws.send(JSON.stringify({ token: sessionStorage.getItem("quorvel.bridgeToken") }));
    const answer = new Promise((resolve) => (ws.onmessage = (e) => JSON.parse(e.data).id === 1 && resolve(JSON.parse(e.data).result)));
    ws.send(JSON.stringify({ id: 1, method: "auth.account", params: {} }));
    const result = await answer;
    ws.close();
    return result;
  });
  await admin("POST", `/accounts/${publicId}/github`, { username: "octo" });
  await page.waitForSelector("[data-testid=row-github]:has-text('Connected as @octo')");
  await admin("DELETE", `/accounts/${publicId}/github`);

  await page.click("[data-testid=row-github]");
  // The error may replace the confirmation before its closing can be seen.
  await page.click('[data-testid=modal] button:text-is("Disconnect")');
  await page.waitForSelector("[data-testid=modal] .dialog-title:text-is('Error')");
  assert.deepEqual(await dialogs(), [["Error", "GitHub account not connected"]]);
  await pressDialog("OK");
  assert.equal(await page.isEnabled("[data-testid=row-github]"), true);
  assert.deepEqual(await dialogs(), []);
  await page.click("[data-testid=row-github]");
  await page.waitForSelector("[data-testid=modal]");
  assert.deepEqual(await dialogs(), [["Disconnect GitHub", "Are you sure you want to disconnect your GitHub account?"]]);
  await pressDialog("Cancel");
});

test("the settings screens fit a phone and a tablet, light and dark", async () => {
  for (const [name, viewport] of [["phone", { width: 390, height: 844 }], ["tablet", { width: 1024, height: 768 }]]) {
    for (const colorScheme of ["light", "dark"]) {
      await page.setViewportSize(viewport);
      await page.emulateMedia({ colorScheme });
      for (const route of ["/settings", "/settings/account", "/settings/appearance", "/settings/features", "/changelog"]) {
        await openRoute(route);
        await page.waitForSelector("[data-testid=screen] .grouped-list");
        const wide = await page.evaluate(() => document.documentElement.scrollWidth > document.documentElement.clientWidth);
        assert.equal(wide, false, `${route} scrolls sideways (${name}, ${colorScheme})`);
        await page.screenshot({ path: path.join(artifacts, `settings${route.replaceAll("/", "-")}-${name}-${colorScheme}.png`), fullPage: true });
      }
    }
  }
});
