// Signing in against the real testbed relay: the app in browser mode with a
// throw-away keyring on a private bus, headless Chromium driving the screens.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { artifacts, launchBrowser, startKeyring, startRelay, startServe, startTerminal } from "./helpers.mjs";

const BACKUP_FORM = /^[A-Z2-7]{5}(-[A-Z2-7]{5}){9}-[A-Z2-7][AQ]$/;
const stops = [];
let relay;
let browser;
/** The first client: signed in by the tests below, in order. */
let first;

async function startClient() {
  const keyring = await startKeyring();
  stops.push(() => keyring.stop());
  const home = mkdtempSync(path.join(tmpdir(), "quorvel-e2e-signin-"));
  const server = await startServe([], { HOME: home, DBUS_SESSION_BUS_ADDRESS: keyring.address });
  stops.push(() => server.stop());
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await page.goto(server.url);
  await page.waitForSelector("[data-testid=app][data-state=ready]");
  return { server, page, origin: `http://127.0.0.1:${server.port}` };
}

/** A bridge call from inside a client's page, on a connection of its own (the page's token). */
function bridgeCall(page, method, params) {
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

before(async () => {
  relay = await startRelay();
  stops.push(() => relay.stop());
  browser = await launchBrowser();
  first = await startClient();
});

function signInTest(name, body) {
  test(name, body);
}

after(async () => {
  await browser?.close();
  for (const stop of stops.reverse()) stop();
});

/** The open dialog's title and message. */
async function dialog(page) {
  const modal = await page.waitForSelector("[data-testid=modal]");
  return [await modal.$eval(".dialog-title", (e) => e.textContent), await modal.$eval(".dialog-message", (e) => e.textContent).catch(() => "")];
}

async function pressDialog(page, label) {
  await page.click(`[data-testid=modal] button:text-is("${label}")`);
  await page.waitForSelector("[data-testid=modal]", { state: "detached" });
}

async function trySave(page, url) {
  await page.fill("[data-testid=server-url]", url);
  await page.click("[data-testid=server-save]");
  await page.waitForSelector("[data-testid=server-error], [data-testid=modal]");
  const error = await page.$("[data-testid=server-error]");
  return error ? error.textContent() : "confirmation";
}

async function useRelay(client) {
  await client.page.goto(`${client.origin}/server`);
  assert.equal(await trySave(client.page, relay.url), "confirmation");
  assert.deepEqual(await dialog(client.page), ["Change Server", "Continue with this server?"]);
  await pressDialog(client.page, "Continue");
}

const signedIn = (page) => page.waitForSelector("[data-testid=sidebar]", { timeout: 20000 });

async function revealBackup(client) {
  await client.page.goto(`${client.origin}/settings/account`);
  await client.page.click("[data-testid=secret-toggle]");
  return (await client.page.waitForSelector("[data-testid=secret-text]")).textContent();
}

async function logout(client) {
  await client.page.goto(`${client.origin}/settings/account`);
  await client.page.click("[data-testid=logout]");
  assert.deepEqual(await dialog(client.page), ["Logout", "Are you sure you want to logout? Make sure you have backed up your secret key!"]);
  await client.page.click(`[data-testid=modal] button:text-is("Logout")`);
  await client.page.waitForSelector("[data-testid=welcome]", { timeout: 20000 });
}

async function restore(client, text) {
  await client.page.goto(`${client.origin}/restore/manual`);
  await client.page.fill("[data-testid=secret-input]", text);
  await client.page.click("[data-testid=restore-account]");
  await signedIn(client.page);
  // The screen goes home once the restore call has returned, which is after sync's first settings and profile.
  await client.page.waitForURL((url) => new URL(url).pathname === "/", { timeout: 20000 });
}

signInTest("the server screen refuses a server without the greeting and one that does not answer, and accepts the testbed", async () => {
  const impostor = createServer((_, res) => res.end("hello"));
  await new Promise((r) => impostor.listen(0, "127.0.0.1", r));
  const closed = createServer();
  await new Promise((r) => closed.listen(0, "127.0.0.1", r));
  const closedPort = closed.address().port;
  await new Promise((r) => closed.close(r));
  try {
    const { page, origin } = first;
    await page.goto(`${origin}/server`);
    assert.equal(await trySave(page, "ftp://127.0.0.1/"), "Server URL must use HTTP or HTTPS protocol");
    assert.equal(await trySave(page, `http://127.0.0.1:${impostor.address().port}`), "Not a valid Quorvel Server");
    assert.equal(await trySave(page, `http://127.0.0.1:${closedPort}`), "Failed to connect to server");
    await useRelay(first);
    // The welcome header names the custom server from now on.
    await page.goto(origin);
    const host = new URL(relay.url).host;
    await page.waitForFunction((h) => document.querySelector("[data-testid=welcome] .app-header-subtitle")?.textContent === h, host);
  } finally {
    impostor.close();
  }
});

let backup;

signInTest("create an account, log out, and restore it from its backup form, also mistyped", async () => {
  const { page } = first;
  await page.click("[data-testid=create-account]");
  await signedIn(page);
  backup = await revealBackup(first);
  assert.match(backup, BACKUP_FORM);
  await page.click("[data-testid=secret-panel]").catch(() => {});
  await page.screenshot({ path: path.join(artifacts, "signin-backup.png") });
  if (await page.$("[data-testid=modal]")) await pressDialog(page, "OK");

  await logout(first);
  // The device link screen shows the account link the relay registered.
  await page.click("[data-testid=login-mobile]");
  const qr = await page.waitForSelector("[data-testid=qr-code]", { timeout: 20000 });
  const link = await qr.getAttribute("data-text");
  assert.match(link, /^quorvel:\/\/\/account\?[A-Za-z0-9_-]{43}$/);
  // What is drawn is what a phone's camera reads.
  const shot = path.join(artifacts, "signin-link-qr.png");
  await qr.screenshot({ path: shot });
  assert.equal(execFileSync("zbarimg", ["-q", "--raw", shot], { stdio: ["ignore", "pipe", "ignore"] }).toString().trim(), link);

  await restore(first, backup);
  assert.equal(await revealBackup(first), backup);

  await logout(first);
  const mistyped = backup.toLowerCase().replaceAll("-", " ").replaceAll("o", "0").replaceAll("i", "1").replaceAll("b", "8").replaceAll("g", "9");
  await restore(first, `  ${mistyped}\n`);
  assert.equal(await revealBackup(first), backup);
});

signInTest("approve simulated terminals: version 2 through the web route, version 1 through the terminal link", async () => {
  const { page, origin } = first;
  for (const [version, route] of [
    ["v2", (t) => t.webRoute],
    ["v1", (t) => `/terminal?${t.link.slice("quorvel://terminal?".length)}`],
  ]) {
    const terminal = await startTerminal(relay.url, version);
    stops.push(() => terminal.stop());
    await page.goto(origin + route(terminal));
    const key = terminal.link.slice("quorvel://terminal?".length);
    assert.equal(await page.textContent("[data-testid=terminal-key]"), key.slice(0, 12) + "...", version);
    if (version === "v2") assert.equal(new URL(page.url()).hash, "", "the key leaves the address bar");
    await page.click("[data-testid=terminal-accept]");
    assert.deepEqual(await dialog(page), ["Success", "Terminal connected successfully"], version);
    await pressDialog(page, "OK");
    const done = await terminal.finished;
    assert.equal(done.code, 0, done.log);
    assert.ok(done.online, `the ${version} terminal went online`);
  }
});

test("the connect route without a key shows the invalid-link text", async () => {
  const { page, origin } = first;
  await page.goto(`${origin}/terminal/connect`);
  await page.waitForSelector("[data-testid=terminal-invalid]");
  assert.match(await page.textContent("[data-testid=terminal-invalid]"), /^Invalid Connection Link/);
});

signInTest("a second client links by QR code once the first approves the account link", async () => {
  const second = await startClient();
  await useRelay(second);
  await second.page.goto(second.origin);
  await second.page.click("[data-testid=login-mobile]");
  const qr = await second.page.waitForSelector("[data-testid=qr-code]", { timeout: 20000 });
  const link = await qr.getAttribute("data-text");
  // The desktop has no camera: the first client's core approves the scanned link through its bridge.
  assert.deepEqual(await bridgeCall(first.page, "auth.approveAccount", { url: link }), { id: 7, result: {} });
  await signedIn(second.page);
  assert.equal(await revealBackup(second), backup);
});
