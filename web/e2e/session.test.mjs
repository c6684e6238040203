// The session screen against the real testbed: the app in browser mode signed in
// to an account whose simulated machine plays the "answers" scenario, headless
// Chromium answering its permission requests.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { copyFileSync, existsSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { appEnv, artifacts, bin, launchBrowser, startKeyring, startServe, startTestbed } from "./helpers.mjs";

const stops = [];
let browser;
let page;
let origin;
let relayUrl;
let secretFile;

before(async () => {
  const keyring = await startKeyring();
  stops.push(() => keyring.stop());
  const home = mkdtempSync(path.join(tmpdir(), "quorvel-e2e-session-"));
  secretFile = path.join(home, "secret");
  writeFileSync(secretFile, randomBytes(32).toString("base64url"), { mode: 0o600 });
  const testbed = await startTestbed(secretFile, "answers");
  stops.push(() => testbed.stop());
  relayUrl = testbed.url;
  const server = await startServe(["--server", testbed.url, "--sign-in-secret-file", secretFile], { HOME: home, DBUS_SESSION_BUS_ADDRESS: keyring.address });
  stops.push(() => server.stop());
  origin = `http://127.0.0.1:${server.port}`;
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1024, height: 800 } });
  page = await context.newPage();
  await page.goto(server.url);
  await page.waitForSelector("[data-testid=app][data-state=ready]");
});

after(async () => {
  await browser?.close();
  for (const stop of stops.reverse()) stop();
});

/** Opens the session whose folder is `name` from the session list. */
async function openSession(name) {
  await page.goto(`${origin}/`);
  const row = await page.waitForSelector(`[data-testid=session-row]:has(.session-row-name:text-is("${name}"))`, { timeout: 60000 });
  const id = await row.getAttribute("data-session-id");
  await page.goto(`${origin}/session/${id}`);
  await page.waitForSelector("[data-testid=session-screen]");
  return id;
}

/** The pending request's card once it is drawn. */
const pendingCard = (command) => page.waitForSelector(`[data-permission-pending]:has-text("${command}")`, { timeout: 60000 });
const pendingShell = () => page.waitForSelector("[data-permission-pending]:has([data-tool=shell])", { timeout: 60000 });

test("a Claude session: markdown and tool calls, one request approved and the next denied", async () => {
  await openSession("notes");
  await page.waitForSelector("[data-testid=msg-user]:has-text('Run the tests')");
  assert.equal(await page.textContent(".msg-agent .md-h2"), "Plan");
  assert.ok(await page.$(".msg-agent .md-bold:text-is('tests')"), "bold text is drawn as such");

  let card = await pendingCard("npm test");
  assert.match(await page.textContent("[data-testid=permission-indicator]"), /^[12] permission requests? waitingAlt\+P$/);
  await card.$eval(".permission-allow", (b) => b.click());
  // the simulated agent goes on: the result, its closing text, then the second request
  await page.waitForSelector(".msg-agent:has-text('The tests pass.')", { timeout: 30000 });
  await page.screenshot({ path: path.join(artifacts, "session-claude.png") });

  card = await pendingCard("rm -rf build");
  // from the keyboard: the focused request, "d" denies
  await card.$eval(".permission-footer button", (b) => b.focus());
  await page.keyboard.press("d");
  await page.waitForSelector("[data-testid=msg-tool]:has-text('rm -rf build') .permission-chosen", { timeout: 30000 });
  assert.equal(await page.$("[data-permission-pending]"), null);

  for (const [name, width, height, scheme] of [["phone-light", 390, 844, "light"], ["phone-dark", 390, 844, "dark"], ["tablet-dark", 1024, 768, "dark"]]) {
    await page.setViewportSize({ width, height });
    await page.emulateMedia({ colorScheme: scheme });
    await page.waitForTimeout(300);
    await page.screenshot({ path: path.join(artifacts, `session-${name}.png`) });
  }
  await page.setViewportSize({ width: 1024, height: 800 });
  await page.emulateMedia({ colorScheme: "light" });
});

test("search finds what was said in a loaded conversation and leads to it", async () => {
  const id = await openSession("notes");
  await page.waitForSelector(".msg-agent:has-text('The tests pass.')", { timeout: 30000 });
  // from the keyboard: the shortcut opens the search, arrows reach the result, Enter opens it
  await page.keyboard.press("Control+Shift+F");
  await page.waitForSelector("[data-testid=search-input]:focus");
  await page.keyboard.type("tests pa");
  const hit = await page.waitForSelector(`[data-testid=search-group][data-session-id="${id}"] [data-testid=search-hit]`, { timeout: 15000 });
  assert.deepEqual(await hit.$$eval("mark", (marks) => marks.map((m) => m.textContent)), ["tests", "pass"]);
  for (const [name, width, height, scheme] of [["phone-light", 390, 844, "light"], ["tablet-dark", 1024, 768, "dark"]]) {
    await page.setViewportSize({ width, height });
    await page.emulateMedia({ colorScheme: scheme });
    await page.waitForTimeout(200);
    await page.screenshot({ path: path.join(artifacts, `search-${name}.png`) });
  }
  await page.setViewportSize({ width: 1024, height: 800 });
  await page.emulateMedia({ colorScheme: "light" });
  const messageId = await hit.getAttribute("data-message-id");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Enter");
  await page.waitForFunction((sid) => location.pathname === `/session/${sid}`, id);
  await page.waitForSelector(`[data-vkey="${messageId}"][data-found=true]`, { timeout: 10000 });
});

test("a Codex session: stopping at its request aborts the running turn", async () => {
  await openSession("tidy");
  await page.waitForSelector("[data-testid=msg-user]:has-text('Format every file.')");
  const card = await pendingShell();
  await card.$eval(".permission-deny", (b) => b.click());
  await page.waitForSelector("[data-testid=msg-tool]:has([data-tool=shell]) .permission-chosen", { timeout: 30000 });
  // nothing waits any more anywhere in the account
  await page.waitForSelector("[data-testid=permission-indicator]", { state: "detached", timeout: 30000 });
  // the turn ended without its closing text
  await page.waitForTimeout(1500);
  assert.equal(await page.$(".msg-agent:has-text('Formatted every file.')"), null);
});

test("session info opens from the avatar and archives the session", async () => {
  const id = await openSession("tidy");
  await page.click("[data-testid=session-avatar]");
  await page.waitForSelector("[data-testid=session-info]");
  assert.match(await page.textContent("[data-testid=info-session-id]"), new RegExp(id.slice(0, 8)));
  await page.screenshot({ path: path.join(artifacts, "session-info.png") });
  await page.click("[data-testid=info-archive]");
  await page.click("[data-testid=modal] button:text-is('Archive Session')");
  // the screen goes back past the session, and the machine stops the session
  await page.waitForFunction((sid) => !location.pathname.startsWith(`/session/${sid}`), id, { timeout: 30000 });
  await page.goto(`${origin}/session/${id}/info`);
  await page.waitForSelector("[data-testid=info-delete]", { timeout: 30000 });
});

test("the desktop window draws a session's conversation", { timeout: 200000 }, async () => {
  const id = await openSession("notes");
  // What the browser draws of the same conversation is what the window must draw.
  await page.waitForSelector("[data-testid=msg-tool]:has-text('rm -rf build')", { timeout: 60000 });
  const toolsInBrowser = await page.$$eval("[data-testid=msg-tool]", (cards) => cards.length);
  const keyring = await startKeyring();
  stops.push(() => keyring.stop());
  const dir = mkdtempSync(path.join(tmpdir(), "quorvel-e2e-desktop-session-"));
  const report = path.join(dir, "report.json");
  // The probe clicks a web link: it goes to a recorder, never to a real browser.
  const recorder = path.join(dir, "open.sh");
  writeFileSync(recorder, "#!/bin/sh\nexit 0\n", { mode: 0o755 });
  const args = ["-a", "-s", "-screen 0 1024x768x24", bin, "--probe", report, "--route", `/session/${id}`, "--server", relayUrl, "--sign-in-secret-file", secretFile, "--probe-voice"];
  const code = await new Promise((resolve, reject) => {
    const child = spawn("xvfb-run", args, { env: { ...appEnv, HOME: dir, DBUS_SESSION_BUS_ADDRESS: keyring.address, QUORVEL_OPEN_EXTERNAL: recorder }, stdio: ["ignore", "inherit", "inherit"] });
    const timer = setTimeout(() => (child.kill("SIGKILL"), reject(new Error("the window did not close within 150 s"))), 150000);
    child.on("exit", (c) => (clearTimeout(timer), resolve(c)));
  });
  assert.equal(code, 0);
  const probe = JSON.parse(readFileSync(report, "utf8"));
  if (existsSync(report + ".png")) copyFileSync(report + ".png", path.join(artifacts, "desktop-session.png"));
  assert.equal(probe.page.path, `/session/${id}`);
  assert.ok(probe.bridge.session.tools >= toolsInBrowser, `tool cards drawn (the browser drew ${toolsInBrowser}): ${JSON.stringify(probe.bridge.session)} on ${JSON.stringify(probe.page)}`);
  assert.ok(probe.bridge.session.markdown >= 1);
  assert.deepEqual(probe.bridge.violations, []);
  // With a voice agent set up, the microphone says what this web view can do.
  const { voice, media } = probe.bridge;
  if (media.peerConnection) assert.equal(voice.button, "disconnected", JSON.stringify(voice));
  else {
    assert.equal(voice.button, "unavailable", JSON.stringify(voice));
    assert.equal(voice.label, "Voice not available here");
    assert.match(voice.dialog ?? "", /^Voice not available here.*WebRTC/);
  }
  // From launch to the conversation on screen, for the record (the sanitizer build is several times slower).
  writeFileSync(path.join(artifacts, "desktop-session-timing.json"), JSON.stringify({ firstReplyMs: probe.firstReplyMs, conversationShownMs: probe.bridge.session.shownMs }));
});
