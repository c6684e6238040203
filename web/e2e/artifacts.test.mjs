// The artifact screens against a real relay: artifacts another device of the
// account wrote (the simulator) are listed and read; one is created, edited
// and deleted from the keyboard. Screenshots at phone and tablet width in both themes.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { artifacts, launchBrowser, startKeyring, startRelay, startServe, testbedDir } from "./helpers.mjs";

const stops = [];
let browser;
let origin;
let page;

const scenario = {
  name: "notes",
  projects: [],
  sessions: [],
  artifacts: [
    { title: "Release checklist", body: "# Release checklist\n\n- [x] Due dates on todos\n- [ ] Retry logic reviewed\n\nShip once **all tests pass**." },
    { title: null, body: "A note without a title" },
    { title: "Hidden draft", body: "Not listed", draft: true },
  ],
};

function writeArtifacts(relayUrl, secretFile, file) {
  const child = spawn(process.execPath, ["--import", "tsx", "machine/main.ts", "--relay", relayUrl, "--secret-file", secretFile, "--scenario", file, "--exit"], {
    cwd: testbedDir,
    stdio: ["ignore", "pipe", "inherit"],
  });
  let out = "";
  child.stdout.on("data", (c) => (out += c));
  return new Promise((resolve, reject) => child.on("exit", (code) => (code === 0 && /scenario notes: /.test(out) ? resolve() : reject(new Error(`the simulator ended with ${code}:\n${out}`)))));
}

before(async () => {
  const keyring = await startKeyring();
  stops.push(() => keyring.stop());
  const relay = await startRelay();
  stops.push(() => relay.stop());
  const dir = mkdtempSync(path.join(tmpdir(), "quorvel-e2e-artifacts-"));
  const secretFile = path.join(dir, "secret");
  writeFileSync(secretFile, randomBytes(32).toString("base64url"), { mode: 0o600 });
  const file = path.join(dir, "notes.json");
  writeFileSync(file, JSON.stringify(scenario));
  await writeArtifacts(relay.url, secretFile, file);
  const server = await startServe(["--server", relay.url, "--sign-in-secret-file", secretFile], { HOME: path.join(dir, "home"), DBUS_SESSION_BUS_ADDRESS: keyring.address });
  stops.push(() => server.stop());
  origin = `http://127.0.0.1:${server.port}`;
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1024, height: 800 } });
  page = await context.newPage();
  await page.goto(server.url);
  await page.waitForSelector("[data-testid=app][data-state=ready]", { timeout: 30000 });
});

after(async () => {
  await browser?.close();
  for (const stop of stops.reverse()) stop();
});

const titles = () => page.$$eval("[data-testid=artifact-row] .row-title", (rows) => rows.map((r) => r.textContent));

async function shots(name, pairs) {
  for (const [theme, width] of pairs) {
    await page.emulateMedia({ colorScheme: theme });
    await page.setViewportSize({ width, height: 800 });
    await page.waitForTimeout(150);
    await page.screenshot({ path: path.join(artifacts, `artifacts-${name}-${theme}-${width}.png`) });
  }
  await page.emulateMedia({ colorScheme: "light" });
  await page.setViewportSize({ width: 1024, height: 800 });
}

test("lists what another device wrote, reads it, and creates, edits and deletes from the keyboard", async () => {
  await page.goto(`${origin}/artifacts`);
  await page.waitForFunction(() => document.querySelectorAll("[data-testid=artifact-row]").length === 2, null, { timeout: 30000 });
  assert.deepEqual((await titles()).sort(), ["Release checklist", "Untitled"]);
  await shots("list", [["light", 390], ["dark", 390], ["light", 1024], ["dark", 1024]]);

  await page.click("[data-testid=artifact-row] >> text=Release checklist");
  await page.waitForSelector("[data-testid=artifact-view][data-state=ready]", { timeout: 20000 });
  assert.equal(await page.textContent("[data-testid=artifact-body-text] h1"), "Release checklist");
  await shots("view", [["light", 390], ["dark", 390], ["light", 1024], ["dark", 1024]]);

  // New, from the keyboard only: the floating button, two fields, Ctrl+Enter saves.
  await page.goto(`${origin}/artifacts`);
  await page.waitForSelector("[data-testid=artifact-row]");
  await page.focus("[data-testid=artifact-new]");
  await page.keyboard.press("Enter");
  await page.waitForSelector("[data-testid=artifact-title]");
  await page.focus("[data-testid=artifact-title]");
  await page.keyboard.type("Typed here");
  await page.keyboard.press("Tab");
  await page.keyboard.type("Line one\n\n*emphasis*");
  await shots("new", [["light", 390], ["dark", 1024]]);
  await page.keyboard.press("Control+Enter");
  await page.waitForSelector("[data-testid=artifact-view][data-state=ready]", { timeout: 20000 });
  assert.equal(await page.textContent("[data-testid=artifact-title-text]"), "Typed here");

  // Edit: Save stays off until something changed.
  await page.click("[data-testid=artifact-edit]");
  await page.waitForSelector("[data-testid=artifact-edit-screen][data-state=ready]");
  assert.equal(await page.isDisabled("[data-testid=artifact-save]"), true);
  await page.fill("[data-testid=artifact-title]", "Typed and edited");
  assert.equal(await page.isDisabled("[data-testid=artifact-save]"), false);
  await shots("edit", [["dark", 390], ["light", 1024]]);
  await page.click("[data-testid=artifact-save]");
  await page.waitForSelector("[data-testid=artifact-view][data-state=ready]");
  await page.waitForFunction(() => document.querySelector("[data-testid=artifact-title-text]")?.textContent === "Typed and edited");

  // Delete asks first.
  await page.click("[data-testid=artifact-delete]");
  await page.waitForSelector("[data-testid=modal]");
  await page.screenshot({ path: path.join(artifacts, "artifacts-delete-light-1024.png") });
  await page.click("[data-testid=modal] button >> text=Delete");
  // The view goes back by itself once the relay has it deleted; a navigation of ours meanwhile would be cut off.
  await page.waitForSelector("[data-testid=artifact-view]", { state: "detached", timeout: 20000 });
  await page.goto(`${origin}/artifacts`);
  await page.waitForFunction(() => document.querySelectorAll("[data-testid=artifact-row]").length === 2, null, { timeout: 20000 });
  assert.ok(!(await titles()).includes("Typed and edited"));
});
