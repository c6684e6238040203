// A message sent while the relay is down: its bubble says it waits, and once
// the relay is back it goes out once and the mark goes. Browser mode in
// headless Chromium against the testbed relay and a simulated machine.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { artifacts, launchBrowser, startKeyring, startRelay, startServe, testbedDir } from "./helpers.mjs";

const scenario = {
  name: "outbox",
  projects: [{ name: "app", files: { "README.md": "# app\n" } }],
  sessions: [{ key: "talk", project: "app", name: "talk", agent: "claude", end: "stay", replies: true, steps: [{ user: "hello" }, { turn: { text: "Hello, ready." } }] }],
};

const stops = [];
const work = mkdtempSync(path.join(tmpdir(), "quorvel-e2e-outbox-"));
const secretFile = path.join(work, "secret");
let relay;
let browser;
let page;
let origin;
let simLog = "";
let sessionId;

function startSimulator() {
  const scenarioFile = path.join(work, "scenario.json");
  writeFileSync(scenarioFile, JSON.stringify(scenario));
  const child = spawn(
    process.execPath,
    ["--import", "tsx", "machine/main.ts", "--relay", relay.url, "--secret-file", secretFile, "--scenario", scenarioFile, "--sandbox", path.join(work, "sandbox")],
    { cwd: testbedDir, stdio: ["ignore", "pipe", "pipe"] },
  );
  child.stderr.on("data", (c) => (simLog += c));
  stops.push(() => child.kill("SIGTERM"));
  return new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (c) => {
      out += c;
      if (/machine \S+ online/.test(out)) resolve();
    });
    child.on("exit", (code) => reject(new Error(`the simulator exited with ${code}:\n${out}\n${simLog}`)));
  });
}

async function until(what, check, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}\nsimulator log:\n${simLog}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

const deliveries = (text) => simLog.split("\n").filter((l) => l.startsWith(`session ${sessionId} user message`) && l.endsWith(`: ${JSON.stringify(text)}`));

/** A bridge call on a connection of its own, with the page's token. */
function bridgeCall(method, params) {
  return page.evaluate(
    async ({ method, params }) => {
      const ws = new WebSocket(`ws://${location.host}/bridge`);
      await new Promise((resolve, reject) => ((ws.onopen = resolve), (ws.onerror = reject)));
      ws.send(JSON.stringify({ token: sessionStorage.getItem("quorvel.bridgeToken") }));
      const answer = new Promise((resolve) => (ws.onmessage = (e) => JSON.parse(e.data).id === 7 && resolve(JSON.parse(e.data))));
      ws.send(JSON.stringify({ id: 7, method, params }));
      const reply = await answer;
      ws.close();
      return reply;
    },
    { method, params },
  );
}

async function admin(method, route, body) {
  const response = await fetch(`${relay.adminUrl}${route}`, { method, headers: { "Content-Type": "application/json" }, body: body && JSON.stringify(body) });
  assert.ok(response.ok, `${route}: ${response.status}`);
  return response.json();
}

before(async () => {
  writeFileSync(secretFile, randomBytes(32).toString("base64url"), { mode: 0o600 });
  relay = await startRelay();
  stops.push(() => relay.stop());
  const keyring = await startKeyring();
  stops.push(() => keyring.stop());
  await startSimulator();
  browser = await launchBrowser();
  const server = await startServe(["--server", relay.url, "--sign-in-secret-file", secretFile], { HOME: path.join(work, "home"), DBUS_SESSION_BUS_ADDRESS: keyring.address });
  stops.push(() => server.stop());
  origin = `http://127.0.0.1:${server.port}`;
  const context = await browser.newContext({ viewport: { width: 1024, height: 1366 } });
  page = await context.newPage();
  await page.goto(server.url);
  await page.waitForSelector("[data-testid=sidebar]", { timeout: 30000 });
  sessionId = await until("the session", async () => Object.keys((await bridgeCall("hello", {})).result.snapshot.store.sessions ?? {})[0]);
});

after(async () => {
  await browser?.close();
  for (const stop of stops.reverse()) stop();
});

test("a message sent while the relay is down waits, then goes out once when it is back", async () => {
  await page.goto(`${origin}/session/${encodeURIComponent(sessionId)}`);
  await page.waitForSelector("[data-testid=agent-input]");
  await page.waitForSelector("[data-testid=msg-user]", { timeout: 20000 });

  const text = "written while the relay was away";
  await admin("POST", "/faults", { kind: "restart", downMs: 15000 });
  await until("the relay to go", async () => (await admin("GET", "/health")).counts === null);
  await page.fill("[data-testid=agent-input]", text);
  await page.press("[data-testid=agent-input]", "Enter");

  const bubble = page.locator("[data-testid=msg-user]", { hasText: text });
  const mark = bubble.locator("[data-testid=msg-waiting]");
  await mark.waitFor({ timeout: 10000 });
  assert.equal(await mark.getAttribute("aria-label"), "Waiting to send");
  assert.equal(await mark.getAttribute("role"), "status");
  for (const scheme of ["light", "dark"]) {
    for (const [label, width, height] of [["phone", 390, 760], ["tablet", 1024, 1366]]) {
      await page.setViewportSize({ width, height });
      await page.emulateMedia({ colorScheme: scheme });
      await mark.waitFor();
      await page.screenshot({ path: path.join(artifacts, `outbox-waiting-${label}-${scheme}.png`) });
    }
  }
  await page.setViewportSize({ width: 1024, height: 1366 });
  await page.emulateMedia({ colorScheme: "light" });
  assert.equal(deliveries(text).length, 0);

  // The relay comes back by itself; the message goes and the mark with it.
  await mark.waitFor({ state: "detached", timeout: 90000 });
  await until("the delivery", () => deliveries(text).length > 0, 30000);
  await page.waitForTimeout(2000);
  assert.equal(deliveries(text).length, 1, simLog);
  assert.equal(await page.locator("[data-testid=msg-user]", { hasText: text }).count(), 1);
});
