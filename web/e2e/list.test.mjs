// The session list and machine screen against the real testbed: the relay, a
// simulated machine playing the demo scenario, and two signed-in clients of
// the same account in browser mode.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { randomBytes } from "node:crypto";
import { tmpdir } from "node:os";
import path from "node:path";
import { artifacts, launchBrowser, startKeyring, startRelay, startServe, testbedDir } from "./helpers.mjs";

const MACHINE = "machine-list-e2e";
const stops = [];
let browser;
let relay;
let secretFile;
let first;
let second;

function startMachine() {
  const sandbox = mkdtempSync(path.join(tmpdir(), "quorvel-e2e-sim-"));
  const child = spawn(
    process.execPath,
    ["--import", "tsx", "machine/main.ts", "--relay", relay.url, "--secret-file", secretFile, "--scenario", "demo", "--pace", "150",
      "--machine-id", MACHINE, "--host", "devbox", "--sandbox", sandbox],
    { cwd: testbedDir, stdio: ["ignore", "pipe", "inherit"] },
  );
  stops.push(() => child.kill("SIGTERM"));
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`the simulated machine did not come online:\n${out}`)), 60000);
    child.stdout.on("data", (c) => {
      out += c;
      if (/machine \S+ online/.test(out)) {
        clearTimeout(timer);
        resolve({ sandbox });
      }
    });
  });
}

async function startClient(name, viewport = { width: 1280, height: 800 }, attempt = 1) {
  const keyring = await startKeyring();
  stops.push(() => keyring.stop());
  const home = mkdtempSync(path.join(tmpdir(), `quorvel-e2e-list-${name}-`));
  const server = await startServe(["--server", relay.url, "--sign-in-secret-file", secretFile], { HOME: home, DBUS_SESSION_BUS_ADDRESS: keyring.address });
  stops.push(() => server.stop());
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  await page.goto(server.url);
  try {
    await page.waitForSelector("[data-testid=session-list]", { timeout: 60000 });
  } catch (e) {
    // The launch sign-in is set-up, not what this file tests: say what the app
    // showed instead, and give set-up one more try with a fresh app.
    const shown = await page.evaluate(() => ({
      route: document.querySelector("[data-testid=screen]")?.getAttribute("data-route") ?? null,
      text: document.body.innerText.slice(0, 300),
    }));
    console.log(`# ${name}: no session list after the launch sign-in (attempt ${attempt}): ${JSON.stringify(shown)}`);
    await context.close();
    if (attempt >= 2) throw e;
    return startClient(name, viewport, attempt + 1);
  }
  return { page, origin: `http://127.0.0.1:${server.port}` };
}

/** Opens a route in the page's own navigation (the bridge token stays in the tab). */
async function open(client, route) {
  await client.page.evaluate((r) => {
    history.pushState({}, "", r);
    dispatchEvent(new PopStateEvent("popstate", { state: null }));
  }, route);
}

/** Presses a dialog's button of that kind, or its only button. */
async function pressDialog(page, kind) {
  await page.click(kind ? `[role=alertdialog] .dialog-button.${kind}` : "[role=alertdialog] .dialog-button");
}

before(async () => {
  const dir = mkdtempSync(path.join(tmpdir(), "quorvel-e2e-list-"));
  secretFile = path.join(dir, "secret");
  writeFileSync(secretFile, randomBytes(32).toString("base64url"), { mode: 0o600 });
  relay = await startRelay();
  stops.push(() => relay.stop());
  browser = await launchBrowser();
  await startMachine();
  first = await startClient("first");
  second = await startClient("second");
});

after(async () => {
  await browser?.close();
  for (const stop of stops.reverse()) await stop();
});

test("the demo's sessions are grouped by project and machine and their status changes live", async () => {
  const { page } = first;
  await page.waitForFunction(() => {
    const paths = [...document.querySelectorAll("[data-testid=project-header]")].map((h) => h.dataset.path);
    return paths.some((p) => p.endsWith("/todo-api")) && paths.some((p) => p.endsWith("/sync-client"));
  }, null, { timeout: 60000 });
  // at least one live row per project, each under the simulated machine
  const rows = await page.$$eval("[data-testid=session-row]", (els) => els.map((e) => e.dataset.machineId).filter(Boolean));
  assert.ok(rows.length >= 2, `live rows: ${rows.length}`);
  assert.ok(rows.every((id) => id === "machine-list-e2e"));
  // The first session asks to run the tests and waits: its row turns to a permission request.
  await page.waitForSelector("[data-testid=session-row][data-state=permission_required]", { timeout: 60000 });
  await page.screenshot({ path: path.join(artifacts, "list-demo-tablet.png") });
});

test("a rename on one client shows on the other", async () => {
  await open(first, `/machine/${MACHINE}`);
  await first.page.waitForSelector("[data-testid=machine-screen]");
  await first.page.click("[data-testid=machine-rename]");
  await first.page.fill("[role=alertdialog] .dialog-input", "  Build box  ");
  await pressDialog(first.page, "primary");
  await first.page.waitForSelector("[role=alertdialog] >> text=Machine renamed successfully");
  await pressDialog(first.page, "");
  await open(second, `/machine/${MACHINE}`);
  await second.page.waitForFunction(() => document.querySelector("[data-testid=machine-name]")?.textContent === "Build box", null, { timeout: 30000 });
  await second.page.screenshot({ path: path.join(artifacts, "list-machine-tablet.png") });
});

test("the launcher starts a session in a known folder and the list shows it", async () => {
  const { page } = first;
  const before = await page.$$eval("[data-testid=session-row]", (els) => els.map((e) => e.dataset.sessionId));
  await page.click("[data-testid=launcher-folder][data-path$='/todo-api']");
  await page.click("[data-testid=launcher-start]");
  await page.waitForFunction(() => /^\/session\/[^/]+$/.test(location.pathname), null, { timeout: 30000 });
  const id = decodeURIComponent(await page.evaluate(() => location.pathname.split("/")[2]));
  assert.ok(!before.includes(id));
  await page.waitForSelector(`[data-testid=session-list] [data-session-id="${id}"]`, { timeout: 30000 });
});

test("stopping the daemon takes the machine offline", async () => {
  const { page } = first;
  await open(first, `/machine/${MACHINE}`);
  await page.waitForSelector("[data-testid=daemon-stop]:not([disabled])");
  await page.click("[data-testid=daemon-stop]");
  await pressDialog(page, "destructive");
  await page.waitForSelector("[role=alertdialog] >> text=Daemon stopped", { timeout: 30000 });
  await pressDialog(page, "");
  await page.waitForSelector("[data-testid=machine-presence][data-online=false]", { timeout: 60000 });
  assert.equal(await page.textContent("[data-testid=daemon-status]"), "stopped");
  assert.ok(await page.isDisabled("[data-testid=launcher-start]"));
  await page.screenshot({ path: path.join(artifacts, "list-machine-offline-tablet.png") });
});
