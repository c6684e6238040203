// The voice assistant end to end in Chromium with the scripted voice transport:
// the app in browser mode signed in to the testbed, whose simulated machine
// plays the "answers" scenario. Chromium's fake microphone answers the
// capture; the stand-in transport records what the core sends and calls the
// voice agent's tools as the service would.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { artifacts, launchBrowser, startKeyring, startServe, testbedDir } from "./helpers.mjs";

const stops = [];
let browser;
let page;
let origin;
let testbedLog = () => "";
let adminUrl;
let serverUrl;

function startTestbed(secretFile, scenario) {
  const dir = mkdtempSync(path.join(tmpdir(), "quorvel-e2e-voice-"));
  const child = spawn(
    process.execPath,
    ["--import", "tsx", "scripts/demo.ts", "--secret-file", secretFile, "--port", "0", "--db", path.join(dir, "relay.sqlite"), "--scenario", scenario],
    { cwd: testbedDir, stdio: ["ignore", "pipe", "pipe"] },
  );
  let log = "";
  child.stderr.on("data", (c) => (log += c));
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`the testbed did not start:\n${out}\n${log}`)), 60000);
    child.stdout.on("data", (c) => {
      out += c;
      const m = /relay listening on (http:\/\/\S+)[\s\S]*admin endpoint on (http:\/\/\S+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve({ url: m[1].replace(/\/$/, ""), adminUrl: m[2].replace(/\/$/, ""), log: () => log, stop: () => child.kill("SIGTERM") });
      }
    });
    child.on("exit", (code) => reject(new Error(`the testbed exited with ${code}:\n${log}`)));
  });
}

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

async function until(what, check, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}\ntestbed log:\n${testbedLog().slice(-3000)}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

const fake = () => page.evaluate(() => {
  const f = window.__quorvelVoiceFake;
  return f ? { starts: f.starts, sent: f.sent, ended: f.ended } : null;
});

before(async () => {
  const keyring = await startKeyring();
  stops.push(() => keyring.stop());
  const home = mkdtempSync(path.join(tmpdir(), "quorvel-e2e-voice-home-"));
  const secretFile = path.join(home, "secret");
  writeFileSync(secretFile, randomBytes(32).toString("base64url"), { mode: 0o600 });
  const testbed = await startTestbed(secretFile, "answers");
  testbedLog = testbed.log;
  adminUrl = testbed.adminUrl;
  stops.push(() => testbed.stop());
  const server = await startServe(["--server", testbed.url, "--sign-in-secret-file", secretFile], { HOME: home, DBUS_SESSION_BUS_ADDRESS: keyring.address });
  stops.push(() => server.stop());
  origin = `http://127.0.0.1:${server.port}`;
  serverUrl = server.url;
  browser = await launchBrowser(["--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream"]);
  const context = await browser.newContext({ viewport: { width: 390, height: 800 } });
  page = await context.newPage();
  await page.goto(server.url);
  await page.waitForSelector("[data-testid=app][data-state=ready]");
  await bridgeCall("voice.setConfig", { agentId: "e2e-agent", transport: "fake" });
});

after(async () => {
  await browser?.close();
  for (const stop of stops.reverse()) stop();
});

test("voice on a session: context, one announcement per request, and the voice tool's allow reaches the machine", async () => {
  await page.goto(`${origin}/`);
  const row = await page.waitForSelector(`[data-testid=session-row]:has(.session-row-name:text-is("notes"))`, { timeout: 60000 });
  const id = await row.getAttribute("data-session-id");
  await page.goto(`${origin}/session/${id}`);
  await page.waitForSelector("[data-permission-pending]:has-text('npm test')", { timeout: 60000 });

  // Blank text: the send button is the microphone.
  const mic = await page.waitForSelector("[data-testid=agent-send][data-voice=disconnected]");
  await mic.click();
  await until("the stand-in transport", async () => (await fake()) !== null);
  await page.waitForSelector("[data-testid=voice-bar-full][data-status=connected]");
  await page.waitForSelector("[data-testid=agent-send][data-voice=connected]");
  let state = await fake();
  assert.equal(state.starts.length, 1);
  assert.equal(state.starts[0].sessionId, id);
  assert.equal(state.starts[0].agentId, "e2e-agent");
  assert.match(state.starts[0].initialContext, /^THIS IS AN ACTIVE SESSION: \n\n# Session ID: /);
  await page.screenshot({ path: path.join(artifacts, "voice-phone.png") });
  // The tablet layout: the status moves to the sidebar; then both widths in the dark theme.
  await page.setViewportSize({ width: 1440, height: 900 }); // tablet class needs a 9-inch diagonal
  await page.waitForSelector("[data-testid=voice-bar-compact][data-status=connected]");
  assert.equal(await page.$("[data-testid=voice-bar-full]"), null);
  await page.screenshot({ path: path.join(artifacts, "voice-tablet.png") });
  await bridgeCall("localSettings.apply", { delta: { themePreference: "dark" } });
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(artifacts, "voice-tablet-dark.png") });
  await page.setViewportSize({ width: 390, height: 800 });
  await page.waitForSelector("[data-testid=voice-bar-full][data-status=connected]");
  await page.screenshot({ path: path.join(artifacts, "voice-phone-dark.png") });
  await bridgeCall("localSettings.apply", { delta: { themePreference: "light" } });

  // The waiting request is announced once, as a message with its id.
  const announcements = (s) => s.sent.filter((x) => x.kind === "message" && x.text.includes("<request_id>"));
  state = await until("the announcement", async () => {
    const s = await fake();
    return announcements(s).length > 0 && s;
  });
  assert.match(announcements(state)[0].text, /npm test/);

  // The voice agent allows it; the simulated machine goes on.
  const answer = await page.evaluate(() => window.__quorvelVoiceFake.callTool("processPermissionRequest", { decision: "allow" }));
  assert.equal(answer, "done [DO NOT say anything else, simply say 'done']");
  await page.waitForSelector(".msg-agent:has-text('The tests pass.')", { timeout: 30000 });
  // The new agent message reaches the transport as context.
  await until("the new message as context", async () =>
    (await fake()).sent.some((x) => x.kind === "context" && x.text.startsWith("New messages in session: ") && x.text.includes("The tests pass.")),
  );
  // The next request is announced too, and every request exactly once however many updates came.
  state = await until("the second announcement", async () => {
    const s = await fake();
    return announcements(s).some((x) => x.text.includes("rm -rf build")) && s;
  });
  const ids = announcements(state).map((x) => /<request_id>(.*)<\/request_id>/.exec(x.text)[1]);
  assert.equal(new Set(ids).size, ids.length, `announced more than once: ${ids}`);

  // The conversation goes on outside the session: the bar sits under the list's
  // and the inbox's headers too, and ends the conversation from the keyboard.
  await page.click("[data-testid=header-back]");
  await page.waitForSelector("[data-testid=phone-main] [data-testid=voice-bar-full][data-status=connected]");
  await page.click("[data-testid=tab-inbox]");
  await page.waitForSelector("[data-testid=phone-main] [data-testid=voice-bar-full][data-status=connected]");
  await page.screenshot({ path: path.join(artifacts, "voice-inbox-phone.png") });
  await bridgeCall("localSettings.apply", { delta: { themePreference: "dark" } });
  await page.click("[data-testid=tab-sessions]");
  await page.waitForSelector("[data-testid=phone-main] [data-testid=voice-bar-full][data-status=connected]");
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(artifacts, "voice-list-phone-dark.png") });
  await bridgeCall("localSettings.apply", { delta: { themePreference: "light" } });
  await page.focus("[data-testid=voice-bar-full]");
  await page.keyboard.press("Enter");
  await page.waitForSelector("[data-testid=voice-bar-full]", { state: "detached" });
  assert.ok((await fake()).ended >= 1);
});

async function modalText(p) {
  const modal = await p.waitForSelector("[data-testid=modal]");
  const text = await modal.textContent();
  return { text, close: () => p.click("[data-testid=modal] button") };
}

test("the microphone's dialogs: refused, no WebRTC, and a failing token call", { timeout: 180000 }, async () => {
  // Without the fake prompt: headless Chromium turns down a prompt nobody answers,
  // and grants what the test grants.
  const second = await launchBrowser(["--use-fake-device-for-media-stream"]);
  stops.push(() => second.close());
  const context = await second.newContext({ viewport: { width: 390, height: 800 } });
  const p = await context.newPage();
  await p.goto(serverUrl);
  await p.waitForSelector("[data-testid=app][data-state=ready]");
  const row = await p.waitForSelector(`[data-testid=session-row]:has(.session-row-name:text-is("notes"))`, { timeout: 60000 });
  const id = await row.getAttribute("data-session-id");
  const openSession = async () => {
    await p.goto(`${origin}/session/${id}`);
    return p.waitForSelector("[data-testid=agent-send][data-voice]");
  };
  const theme = (themePreference) => bridgeCall("localSettings.apply", { delta: { themePreference } });

  // Refused: the Part's dialog, and nothing starts.
  const starts = () => p.evaluate(() => window.__quorvelVoiceFake?.starts ?? []);
  await (await openSession()).click();
  let dialog = await modalText(p);
  assert.match(dialog.text, /^Microphone Access Required.*lock icon in the address bar/);
  await p.screenshot({ path: path.join(artifacts, "voice-dialog-refused-phone.png") });
  await p.setViewportSize({ width: 1440, height: 900 });
  await theme("dark");
  await p.waitForTimeout(300);
  await p.screenshot({ path: path.join(artifacts, "voice-dialog-refused-tablet-dark.png") });
  await dialog.close();
  await theme("light");
  assert.equal((await starts()).length, 0, "nothing starts after a refusal");
  await p.setViewportSize({ width: 390, height: 800 });

  // The token call fails (500): the start gives up at once with the Part's text.
  await context.grantPermissions(["microphone"], { origin });
  await bridgeCall("settings.apply", { delta: { experiments: true } });
  const tokenMode = async (mode) =>
    assert.equal((await fetch(`${adminUrl}/voice-token`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ mode }) })).status, 200);
  await tokenMode("fail");
  await (await openSession()).click();
  dialog = await modalText(p);
  assert.match(dialog.text, /^Error.*Voice service is temporarily unavailable/);
  await theme("dark");
  await p.waitForTimeout(300);
  await p.screenshot({ path: path.join(artifacts, "voice-dialog-token-failed-phone-dark.png") });
  await theme("light");
  await dialog.close();
  assert.equal((await starts()).length, 0, "nothing starts without a token answer");

  // A 400 is an answer without a token: the conversation starts with the configured agent.
  await tokenMode("refuse");
  await p.click("[data-testid=agent-send]");
  await p.waitForSelector("[data-testid=voice-bar-full][data-status=connected]");
  let last = (await starts()).at(-1);
  assert.equal(last.agentId, "e2e-agent");
  assert.equal(last.conversationToken, undefined);
  await p.click("[data-testid=voice-bar-full]");
  await p.waitForSelector("[data-testid=voice-bar-full]", { state: "detached" });
  // And with a token the conversation starts with it.
  await tokenMode("token");
  await p.click("[data-testid=agent-send]");
  await p.waitForSelector("[data-testid=voice-bar-full][data-status=connected]");
  last = (await starts()).at(-1);
  assert.match(last.conversationToken ?? "", /^voice_/);
  await p.click("[data-testid=voice-bar-full]");
  await p.waitForSelector("[data-testid=voice-bar-full]", { state: "detached" });
  await bridgeCall("settings.apply", { delta: { experiments: false } });

  // A web view without WebRTC: the microphone is dim and says so, and the press explains.
  await bridgeCall("voice.setConfig", { agentId: "e2e-agent", transport: "service" });
  try {
    await p.addInitScript(() => {
      delete window.RTCPeerConnection;
    });
    const mic = await openSession();
    assert.equal(await mic.getAttribute("data-voice"), "unavailable");
    assert.equal(await mic.getAttribute("aria-label"), "Voice not available here");
    await mic.focus();
    await p.keyboard.press("Enter");
    dialog = await modalText(p);
    assert.match(dialog.text, /^Voice not available here.*WebRTC/);
    await p.setViewportSize({ width: 1440, height: 900 });
    await p.screenshot({ path: path.join(artifacts, "voice-dialog-unsupported-tablet.png") });
    await dialog.close();
  } finally {
    await bridgeCall("voice.setConfig", { agentId: "e2e-agent", transport: "fake" });
  }
  await second.close();
});
