// Starting a session and editing backend profiles against the real testbed:
// the app in browser mode signed in to a fresh account, a simulated machine
// on the same account, headless Chromium driving the screens.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtempSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { artifacts, launchBrowser, startKeyring, startRelay, startServe, testbedDir } from "./helpers.mjs";

const SECRET_VALUE = "sk-e2e-secret-7f3a9c2d41";
const stops = [];
let relay, machine, app, browser, page, home, appHome;

/** The simulated machine on the account; resolves once online, with its log as it grows. */
async function startMachine(secretFile) {
  const child = spawn(process.execPath, ["--import", "tsx", "machine/main.ts", "--relay", relay.url, "--secret-file", secretFile, "--spawn-delay", "1500"], {
    cwd: testbedDir,
    stdio: ["ignore", "pipe", "pipe"],
  });
  const state = { log: "", out: "" };
  child.stderr.on("data", (c) => (state.log += c));
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the machine did not come online:\n${state.log}`)), 30000);
    child.stdout.on("data", (c) => {
      state.out += c;
      const m = /online, sandbox (\S+)/.exec(state.out);
      if (m) {
        clearTimeout(timer);
        state.sandbox = m[1];
        resolve();
      }
    });
  });
  return { state, stop: () => child.kill("SIGTERM") };
}

before(async () => {
  relay = await startRelay();
  stops.push(() => relay?.stop());
  const dir = mkdtempSync(path.join(tmpdir(), "quorvel-e2e-newsession-"));
  const secretFile = path.join(dir, "secret");
  writeFileSync(secretFile, randomBytes(32).toString("base64url"), { mode: 0o600 });
  machine = await startMachine(secretFile);
  stops.push(() => machine.stop());
  home = machine.state.sandbox;
  const keyring = await startKeyring();
  stops.push(() => keyring.stop());
  appHome = mkdtempSync(path.join(tmpdir(), "quorvel-e2e-newsession-home-"));
  app = await startServe(["--server", relay.url, "--sign-in-secret-file", secretFile], { HOME: appHome, DBUS_SESSION_BUS_ADDRESS: keyring.address });
  stops.push(() => app.stop());
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  page = await context.newPage();
  await page.goto(app.url);
  await page.waitForSelector("[data-testid=sidebar]", { timeout: 30000 });
});

after(async () => {
  await browser?.close();
  for (const stop of stops.reverse()) stop();
});

const origin = () => `http://127.0.0.1:${app.port}`;

async function openNewSession() {
  await page.goto(`${origin()}/new`);
  await page.waitForSelector("[data-testid=new-session]");
  // The simulated machine is the only one and is chosen by itself.
  await page.waitForFunction(() => !document.querySelector("[data-testid=machine-button]")?.textContent?.includes("No machines"), null, { timeout: 20000 });
}

async function chooseFolder(folder) {
  await page.click("[data-testid=folder-button]");
  await page.fill("[data-testid=path-input]", folder);
  await page.click("[data-testid=path-confirm]");
  await page.waitForSelector("[data-testid=new-session]");
  await page.waitForFunction((f) => document.querySelector("[data-testid=folder-button]")?.textContent === f, folder.replace(home, "~"));
}

const received = (text) => machine.state.log.split("\n").filter((l) => l.includes(" user message mode=") && l.includes(JSON.stringify(text)));

test("a session starts in a new folder with plan mode, a chosen model and its first message, delivered once", async () => {
  await openNewSession();
  await chooseFolder(`${home}/fresh-project`);
  await page.selectOption("[data-testid=mode-select]", "plan");
  await page.selectOption("[data-testid=model-select]", "opus");
  const text = "Please list the files of this project";
  await page.fill("[data-testid=first-message]", text);
  await page.screenshot({ path: path.join(artifacts, "newsession-plain.png") });
  await page.click("[data-testid=send]");
  await page.waitForURL(/\/session\/[^/]+$/, { timeout: 30000 });
  const sessionId = decodeURIComponent(new URL(page.url()).pathname.split("/").pop());

  await waitFor(() => received(text).length > 0, "the machine to receive the first message");
  // Give a duplicate time to arrive before counting.
  await new Promise((r) => setTimeout(r, 2000));
  const lines = received(text);
  assert.equal(lines.length, 1, lines.join("\n"));
  assert.ok(lines[0].includes(`session ${sessionId} `), lines[0]);
  assert.ok(lines[0].includes(" user message mode=plan model=opus: "), lines[0]);
  assert.ok(readdirSync(home).includes("fresh-project"));

  // The draft is cleared once the message is on its way.
  await openNewSession();
  assert.equal(await page.inputValue("[data-testid=first-message]"), "");
});

test("a profile with a secret variable is created, duplicated and edited without the secret showing in clear", async () => {
  const requests = [];
  const onRequest = (r) => requests.push(r.url() + " " + (r.postData() ?? ""));
  page.on("request", onRequest);
  const routes = [];
  page.on("framenavigated", (f) => f === page.mainFrame() && routes.push(f.url()));

  await page.goto(`${origin()}/settings/profiles`);
  await page.click("[data-testid=profiles-add]");
  await page.waitForSelector("[data-testid=profile-editor]");
  await page.fill("[data-testid=profile-name]", "Work proxy");
  await page.click("[data-testid=env-add]");
  await page.fill("[data-testid=env-add-name]", "SERVICE_AUTH_TOKEN");
  await page.fill("[data-testid=env-add-value]", SECRET_VALUE);
  await page.click("[data-testid=env-add-confirm]");
  const card = page.locator("[data-testid=env-card][data-name=SERVICE_AUTH_TOKEN]");
  assert.equal(await card.getAttribute("data-secret"), "true");
  assert.equal(await card.locator("[data-testid=env-default]").getAttribute("type"), "password");
  assert.match(await card.locator("[data-testid=env-received]").textContent(), /= \*\*\*hidden\*\*\*$/);
  await page.click("[data-testid=profile-save]");
  await page.waitForSelector("[data-testid=profiles-screen]");
  await page.locator("[data-testid=profiles-row]", { hasText: "Work proxy" }).waitFor();

  // A second profile under the same name is refused with a message, not dropped silently.
  await page.click("[data-testid=profiles-add]");
  await page.fill("[data-testid=profile-name]", " Work proxy ");
  await page.click("[data-testid=profile-save]");
  await page.waitForSelector("[data-testid=profile-error]");

  // Duplicate in the wizard, then edit the copy there (with the machine, so variables are checked on it).
  assert.equal((await bridgeCall("settings.apply", { delta: { useEnhancedSessionWizard: true } })).error, undefined);
  await openNewSession();
  await page.waitForSelector("[data-testid=new-session][data-layout=wizard]");
  const original = page.locator(".ns-list-row", { has: page.locator("[data-testid=profile-row]", { hasText: "Work proxy" }) }).first();
  await original.locator("button[aria-label=Duplicate]").click();
  const copy = page.locator(".ns-list-row", { has: page.locator("[data-testid=profile-row]", { hasText: "Work proxy (Copy)" }) });
  await copy.waitFor();
  await page.screenshot({ path: path.join(artifacts, "newsession-wizard.png"), fullPage: true });
  await copy.locator("button[aria-label='Edit Profile']").click();
  await page.waitForSelector("[data-testid=profile-editor]");
  await page.click("[data-testid=env-card][data-name=SERVICE_AUTH_TOKEN] [data-testid=env-duplicate]");
  await page.waitForSelector("[data-testid=env-card][data-name=SERVICE_AUTH_TOKEN_COPY1]");
  await page.fill("[data-testid=profile-name]", "Work proxy 2");
  await page.screenshot({ path: path.join(artifacts, "newsession-profile-editor.png"), fullPage: true });
  await page.click("[data-testid=profile-save]");
  await page.waitForSelector("[data-testid=new-session]");
  await page.locator("[data-testid=profile-row][aria-pressed=true]", { hasText: "Work proxy 2" }).waitFor();
  assert.equal((await bridgeCall("settings.apply", { delta: { useEnhancedSessionWizard: false } })).error, undefined);
  page.off("request", onRequest);

  for (const r of requests) assert.ok(!r.includes(SECRET_VALUE), `a request carried the secret: ${r.slice(0, 200)}`);
  for (const r of routes) assert.ok(!r.includes(SECRET_VALUE), `a route carried the secret: ${r}`);
  const { result } = await bridgeCall("devlog.get", {});
  assert.ok(!JSON.stringify(result).includes(SECRET_VALUE), "the developer log holds the secret");
  const stored = findFiles(appHome).map((f) => readFileSync(f).toString("latin1")).join("\n");
  assert.ok(stored.length > 0);
  assert.ok(!stored.includes(SECRET_VALUE), "the device store holds the secret in clear");
});

/** A bridge call from inside the page, on a connection of its own (the page's token). */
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

test("the screens at phone and tablet width in both themes", async () => {
  await bridgeCall("settings.apply", { delta: { useEnhancedSessionWizard: true } });
  for (const theme of ["light", "dark"]) {
    await bridgeCall("localSettings.apply", { delta: { themePreference: theme } });
    for (const [name, width] of [["phone", 390], ["tablet", 1024]]) {
      await page.setViewportSize({ width, height: 844 });
      await openNewSession();
      await page.waitForSelector("[data-testid=new-session][data-layout=wizard]");
      await page.screenshot({ path: path.join(artifacts, `newsession-wizard-${name}-${theme}.png`) });
      await page.goto(`${origin()}/new/pick/profile-edit?profileId=deepseek`);
      await page.waitForSelector("[data-testid=profile-editor]");
      await page.screenshot({ path: path.join(artifacts, `newsession-editor-${name}-${theme}.png`) });
    }
  }
  await bridgeCall("settings.apply", { delta: { useEnhancedSessionWizard: false } });
  await bridgeCall("localSettings.apply", { delta: { themePreference: "adaptive" } });
  await page.setViewportSize({ width: 1280, height: 800 });
});

test("a relay that dies during the spawn leaves the draft in place", async () => {
  await openNewSession();
  await chooseFolder(`${home}/second-project`);
  const text = "This message must survive a lost relay";
  await page.fill("[data-testid=first-message]", text);
  await page.click("[data-testid=send]");
  await waitFor(() => machine.state.log.includes('spawn requested in "' + `${home}/second-project"`), "the spawn to reach the machine");
  relay.stop();
  relay = null;
  const modal = await page.waitForSelector("[data-testid=modal]", { timeout: 60000 });
  const message = await modal.$eval(".dialog-message", (e) => e.textContent);
  assert.ok(
    ["Session startup timed out", "Not connected to server", "Failed to start session", "has not appeared"].some((t) => message.includes(t)),
    message,
  );
  await page.click("[data-testid=modal] button");
  // The draft on the device still holds the message, and the screen shows it again.
  const { result } = await bridgeCall("newSessionDraft.get", {});
  assert.equal(result.draft?.input, text);
  await page.reload();
  await page.waitForSelector("[data-testid=new-session]");
  assert.equal(await page.inputValue("[data-testid=first-message]"), text);
  assert.equal(received(text).length, 0);
});

async function waitFor(check, what, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function findFiles(dir) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...findFiles(full));
    else if (entry.isFile()) out.push(full);
  }
  return out;
}
