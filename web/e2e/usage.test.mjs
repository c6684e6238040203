// The usage report against the testbed relay: the app in browser mode, signed
// in with a fresh account whose usage the relay's admin endpoint adds at known
// times, headless Chromium pressing the period buttons from the keyboard.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { artifacts, launchBrowser, startKeyring, startRelay, startServe } from "./helpers.mjs";

const stops = [];
let relay;
let app;
let browser;
let page;

async function admin(method, route, body) {
  const response = await fetch(relay.adminUrl + route, { method, headers: { "Content-Type": "application/json" }, body: body && JSON.stringify(body) });
  assert.equal(response.status, 200, `${method} ${route}`);
  return response.json();
}

before(async () => {
  relay = await startRelay();
  stops.push(() => relay.stop());
  const keyring = await startKeyring();
  stops.push(() => keyring.stop());
  const home = mkdtempSync(path.join(tmpdir(), "quorvel-e2e-usage-"));
  const secretFile = path.join(home, "secret");
  writeFileSync(secretFile, randomBytes(32).toString("base64url"), { mode: 0o600 });
  app = await startServe(["--server", relay.url, "--sign-in-secret-file", secretFile], { HOME: home, DBUS_SESSION_BUS_ADDRESS: keyring.address, TZ: "UTC" });
  stops.push(() => app.stop());
  browser = await launchBrowser();
  stops.push(() => browser.close());
  const context = await browser.newContext({ viewport: { width: 390, height: 844 }, colorScheme: "light", timezoneId: "UTC" });
  page = await context.newPage();
  await page.goto(app.url);
  await page.waitForSelector("[data-testid=app][data-state=ready]");
  await page.waitForSelector("[data-testid=tab-bar]");
});

after(async () => {
  for (const stop of stops.reverse()) await stop();
});

test("the usage screen shows the relay's figures for each period in the report's formats", async () => {
  const { accounts } = await admin("GET", "/accounts");
  assert.equal(accounts.length, 1);
  const id = accounts[0].id;
  const now = Date.now();
  // Today (a minute ago, or just after midnight when the test runs that early), 3 days and 20 days back.
  const today = Math.max(now - 60_000, now - (now % 86_400_000));
  await admin("POST", `/accounts/${id}/usage`, { model: "opus", timestamp: today, tokens: 1_234_567, cost: 0.1234 });
  await admin("POST", `/accounts/${id}/usage`, { model: "sonnet", timestamp: now - 3 * 86_400_000, tokens: 999, cost: 0.5 });
  await admin("POST", `/accounts/${id}/usage`, { model: "haiku", timestamp: now - 20 * 86_400_000, tokens: 12_345, cost: 2 });

  await page.goto(`http://127.0.0.1:${app.port}/settings/usage`);
  await page.waitForSelector("[data-testid=usage-panel][data-period='7days']");
  const figures = () => page.evaluate(() => ({
    tokens: document.querySelector("[data-testid=usage-total-tokens]")?.textContent,
    cost: document.querySelector("[data-testid=usage-total-cost]")?.textContent,
    columns: document.querySelectorAll("[data-testid=usage-column]").length,
    models: [...document.querySelectorAll("[data-testid=usage-model]")].map((m) => m.textContent),
  }));
  // The panel names its period at once; its figures follow the relay's answer.
  const expectFigures = async (expected) => {
    let last;
    for (let i = 0; i < 100; i++) {
      last = await figures();
      if (JSON.stringify(last) === JSON.stringify(expected)) break;
      await page.waitForTimeout(100);
    }
    assert.deepEqual(last, expected);
  };
  await expectFigures({ tokens: "1.24M", cost: "$0.6234", columns: 2, models: ["opus1,234,567", "sonnet999"] });
  await page.screenshot({ path: path.join(artifacts, "usage-7days-light-phone.png"), fullPage: true });

  // From the keyboard: focus the "Today" button and press Enter.
  await page.focus("[data-testid=usage-period-today]");
  await page.keyboard.press("Enter");
  await page.waitForSelector("[data-testid=usage-panel][data-period='today']");
  await expectFigures({ tokens: "1.23M", cost: "$0.1234", columns: 1, models: ["opus1,234,567"] });
  const label = await page.textContent("[data-testid=usage-column] .usage-time-label");
  assert.match(label, /^\d{1,2} (AM|PM)$/);

  await page.focus("[data-testid=usage-period-30days]");
  await page.keyboard.press("Space");
  await page.waitForSelector("[data-testid=usage-panel][data-period='30days']");
  await expectFigures({ tokens: "1.25M", cost: "$2.6234", columns: 3, models: ["opus1,234,567", "haiku12,345", "sonnet999"] });
  assert.match(await page.textContent("[data-testid=usage-column] .usage-time-label"), /^[A-Z][a-z]{2} \d{1,2}$/);
  await page.click("[data-testid=usage-metric-cost]");
  await page.waitForSelector("[data-testid=usage-chart][data-metric=cost]");

  for (const [scheme, width, height, name] of [["light", 390, 844, "light-phone"], ["dark", 390, 844, "dark-phone"], ["light", 1024, 768, "light-tablet"], ["dark", 1024, 768, "dark-tablet"]]) {
    await page.setViewportSize({ width, height });
    await page.emulateMedia({ colorScheme: scheme });
    await page.waitForTimeout(100); // only lets the theme's variables apply before the picture
    await page.screenshot({ path: path.join(artifacts, `usage-30days-${name}.png`), fullPage: true });
  }
});
