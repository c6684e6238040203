// The agent input against the real testbed: the app in browser mode signed in
// to a relay that a simulated machine also uses, driven from headless Chromium.
// What the machine receives is read from the simulator's log.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { artifacts, launchBrowser, startKeyring, startRelay, startServe, testbedDir } from "./helpers.mjs";

const scenario = {
  name: "composer",
  projects: [{ name: "app", files: { "README.md": "# app\n", "src/main.ts": "export const answer = 42;\n" } }],
  sessions: [
    { key: "talk", project: "app", name: "talk", agent: "claude", end: "stay", replies: true, steps: [{ user: "hello" }, { turn: { text: "Hello, ready." } }] },
    {
      key: "busy",
      project: "app",
      name: "busy",
      agent: "claude",
      end: "stay",
      replies: true,
      steps: [{ turn: { text: "Running the tests.", tools: [{ name: "Bash", input: { command: "npm test", description: "Run the tests" }, result: "ok", permission: "ask" }], final: "Done." } }],
    },
  ],
};

const stops = [];
const work = mkdtempSync(path.join(tmpdir(), "quorvel-e2e-composer-"));
const appHome = path.join(work, "home");
const secretFile = path.join(work, "secret");
let relay;
let keyring;
let browser;
let app;
let page;
let simLog = "";
const ids = {};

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

async function startApp() {
  const server = await startServe(["--server", relay.url, "--sign-in-secret-file", secretFile], { HOME: appHome, DBUS_SESSION_BUS_ADDRESS: keyring.address });
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const p = await context.newPage();
  await p.goto(server.url);
  await p.waitForSelector("[data-testid=sidebar]", { timeout: 30000 });
  return { server, context, page: p, origin: `http://127.0.0.1:${server.port}` };
}

async function stopApp() {
  await app.context.close();
  const exited = new Promise((r) => app.server.child.once("exit", r));
  app.server.stop();
  await exited;
}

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

async function until(what, check, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}\nsimulator log:\n${simLog}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

const deliveries = (sessionId, text) => simLog.split("\n").filter((l) => l.startsWith(`session ${sessionId} user message`) && l.endsWith(`: ${JSON.stringify(text)}`));

async function openInput(name) {
  await page.goto(`${app.origin}/dev/composer?session=${ids[name]}`);
  await page.waitForSelector(`[data-testid=composer-dev][data-session-id="${ids[name]}"] [data-testid=agent-input]`);
}

before(async () => {
  writeFileSync(secretFile, randomBytes(32).toString("base64url"), { mode: 0o600 });
  relay = await startRelay();
  stops.push(() => relay.stop());
  keyring = await startKeyring();
  stops.push(() => keyring.stop());
  await startSimulator();
  browser = await launchBrowser();
  app = await startApp();
  page = app.page;
  assert.deepEqual((await bridgeCall("localSettings.apply", { delta: { devModeEnabled: true } })).result?.localSettings?.devModeEnabled, true);
  await until("both sessions", async () => {
    const sessions = Object.values((await bridgeCall("hello", {})).result.snapshot.store.sessions);
    for (const s of sessions) ids[s.metadata?.name] = s.id;
    return ids.talk && ids.busy;
  });
});

after(async () => {
  await browser?.close();
  app?.server.stop();
  for (const stop of stops.reverse()) stop();
});

test("a sent message reaches the machine exactly once, as typed", async () => {
  await openInput("talk");
  const text = "  please check the parser  ";
  await page.fill("[data-testid=agent-input]", text);
  await page.press("[data-testid=agent-input]", "Enter");
  assert.equal(await page.inputValue("[data-testid=agent-input]"), "");
  await until("the delivery", () => deliveries(ids.talk, text).length > 0);
  // Retries and echoes must not make a second one.
  await page.waitForTimeout(2000);
  assert.equal(deliveries(ids.talk, text).length, 1, simLog);
});

test("Shift+Tab changes the mode and the machine sees it with the next message", async () => {
  await openInput("talk");
  await page.waitForSelector("[data-testid=composer-current-mode][data-mode=default]");
  await page.focus("[data-testid=agent-input]");
  await page.keyboard.press("Shift+Tab");
  await page.waitForSelector("[data-testid=composer-current-mode][data-mode=acceptEdits]");
  await page.keyboard.type("now with edits");
  await page.keyboard.press("Enter");
  const [line] = await until("the delivery", () => deliveries(ids.talk, "now with edits").length > 0 && deliveries(ids.talk, "now with edits"));
  assert.match(line, / mode=acceptEdits /);
});

test("the stop button aborts a running turn", async () => {
  await openInput("busy");
  await page.waitForSelector("[data-testid=composer-status-text][data-state=permission_required]", { timeout: 20000 });
  await page.click("[data-testid=composer-stop]");
  await until("the abort", () => simLog.includes(`session ${ids.busy} abort`));
  // The turn ends: no request waits and the agent stops thinking.
  await page.waitForSelector("[data-testid=composer-status-text][data-state=waiting]", { timeout: 20000 });
  assert.equal(await page.getAttribute("[data-testid=composer-stop]", "data-shake"), null);
});

test("suggestions, the settings panel and both themes at phone and tablet width", async () => {
  for (const scheme of ["light", "dark"]) {
    for (const [label, width, height] of [["phone", 390, 760], ["tablet", 1024, 1366]]) {
      await page.setViewportSize({ width, height });
      await page.emulateMedia({ colorScheme: scheme });
      await openInput("talk");
      await page.fill("[data-testid=agent-input]", "");
      await page.type("[data-testid=agent-input]", "/c");
      await page.waitForSelector("[data-testid=composer-suggestion]");
      await page.screenshot({ path: path.join(artifacts, `composer-suggestions-${label}-${scheme}.png`) });
      await page.press("[data-testid=agent-input]", "Escape");
      await page.fill("[data-testid=agent-input]", "");
      await page.click("[data-testid=composer-settings]");
      await page.waitForSelector("[data-testid=composer-settings-panel]");
      await page.screenshot({ path: path.join(artifacts, `composer-settings-${label}-${scheme}.png`) });
      await page.click("[data-testid=composer-dev] .composer-dev-note");
      await page.waitForSelector("[data-testid=composer-settings-panel]", { state: "detached" });
    }
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.emulateMedia({ colorScheme: "light" });
});

test("a typed draft survives closing and reopening the app", async () => {
  await openInput("talk");
  await page.fill("[data-testid=agent-input]", "");
  await page.type("[data-testid=agent-input]", "half a thought, kept");
  // Leaving the field saves what waits for the quiet spell.
  await page.click("[data-testid=composer-dev] .composer-dev-note");
  await until("the saved draft", async () => (await bridgeCall("drafts.get", {})).result.drafts[ids.talk] === "half a thought, kept");
  await stopApp();
  app = await startApp();
  page = app.page;
  await openInput("talk");
  await page.waitForFunction(() => document.querySelector("[data-testid=agent-input]")?.value === "half a thought, kept", null, { timeout: 20000 });
});
