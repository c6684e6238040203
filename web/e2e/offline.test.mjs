// Reading offline: the app signed in to the demo account fills its cache while
// the relay answers; started again with the relay gone, it shows the sessions and
// their last messages from this device and says it is offline.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { mkdtempSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { artifacts, launchBrowser, startKeyring, startServe, startTestbed } from "./helpers.mjs";

const stops = [];
let browser;
let keyring;
let home;
let secretFile;

before(async () => {
  keyring = await startKeyring();
  stops.push(() => keyring.stop());
  home = mkdtempSync(path.join(tmpdir(), "quorvel-e2e-offline-"));
  secretFile = path.join(home, "secret");
  writeFileSync(secretFile, randomBytes(32).toString("base64url"), { mode: 0o600 });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  for (const stop of stops.reverse()) stop();
});

async function openApp(relayUrl) {
  const server = await startServe(["--server", relayUrl, "--sign-in-secret-file", secretFile], { HOME: home, DBUS_SESSION_BUS_ADDRESS: keyring.address });
  const context = await browser.newContext({ viewport: { width: 1024, height: 800 } });
  const page = await context.newPage();
  const started = Date.now();
  await page.goto(server.url);
  return { server, context, page, started, origin: `http://127.0.0.1:${server.port}` };
}

/** Every file under `dir`, for the look for clear text. */
function filesUnder(dir) {
  return readdirSync(dir, { recursive: true }).map((f) => path.join(dir, f)).filter((f) => statSync(f).isFile());
}

test("the sessions and their last messages are readable with the relay gone, and the status says offline", async () => {
  const testbed = await startTestbed(secretFile, "demo");
  let stopped = false;
  stops.push(() => !stopped && testbed.stop());

  // Online: sync fills the cache; the reader opens a session.
  const online = await openApp(testbed.url);
  const row = await online.page.waitForSelector("[data-testid=session-row]", { timeout: 60000 });
  const name = (await row.$eval(".session-row-name", (e) => e.textContent)).trim();
  const id = await row.getAttribute("data-session-id");
  await online.page.goto(`${online.origin}/session/${id}`);
  const userMessage = await online.page.waitForSelector("[data-testid=msg-user]", { timeout: 60000 });
  const text = (await userMessage.textContent()).trim();
  assert.ok(text.length > 3);
  // The cache writes in batches of a quarter second; give it a few.
  await online.page.waitForTimeout(1500);
  await online.context.close();
  online.server.stop();
  await new Promise((resolve) => online.server.child.once("exit", resolve));
  testbed.stop();
  stopped = true;

  // Nothing of the account readable in the data directory.
  for (const file of filesUnder(path.join(home, ".local/share"))) {
    const bytes = readFileSync(file);
    for (const clear of [text, name, readFileSync(secretFile, "utf8")]) assert.equal(bytes.indexOf(clear), -1, `${clear} in ${file}`);
  }

  // Offline: the same data directory, the relay gone.
  const offline = await openApp(testbed.url);
  stops.push(() => offline.server.stop());
  await offline.page.waitForSelector(`[data-testid=session-row][data-session-id="${id}"]`, { timeout: 20000 });
  const paint = Date.now() - offline.started;
  console.log(`# page load to the cached session list: ${paint} ms`);
  await offline.page.waitForSelector("[data-testid=status-line][data-status=error]", { timeout: 20000 });
  assert.equal((await offline.page.textContent("[data-testid=status-line]")).trim(), "offline");
  await offline.page.screenshot({ path: path.join(artifacts, "offline-list.png") });

  await offline.page.goto(`${offline.origin}/session/${id}`);
  await offline.page.waitForSelector(`[data-testid=msg-user]:has-text(${JSON.stringify(text.slice(0, 40))})`, { timeout: 20000 });
  await offline.page.screenshot({ path: path.join(artifacts, "offline-session.png") });
});
