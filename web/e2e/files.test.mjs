// The files screens against a real relay and a simulated machine whose
// session folder is a real git repository with every kind of change.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtempSync, readdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { artifacts, launchBrowser, startKeyring, startRelay, startServe, testbedDir } from "./helpers.mjs";

const stops = [];
let browser;
let origin;
let page;
let sessionId;
let project;
const calls = [];

/** Starts the simulator on the files scenario; resolves once its sessions have played. */
function startMachine(relayUrl, secretFile, sandbox) {
  const child = spawn(process.execPath, ["--import", "tsx", "machine/main.ts", "--relay", relayUrl, "--secret-file", secretFile, "--scenario", "files", "--sandbox", sandbox, "--log-calls"], {
    cwd: testbedDir,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let err = "";
  child.stderr.on("data", (chunk) => {
    err += chunk;
    const lines = err.split("\n");
    err = lines.pop();
    for (const line of lines) if (line.startsWith("call ")) calls.push(line);
  });
  stops.push(() => child.kill("SIGTERM"));
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`the simulator did not finish its scenario:\n${out}`)), 60000);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      if (/scenario files: /.test(out)) {
        clearTimeout(timer);
        resolve();
      }
      if (/scenario files failed/.test(out)) reject(new Error(out));
    });
    child.on("exit", (code) => reject(new Error(`the simulator exited with ${code}:\n${out}`)));
  });
}

before(async () => {
  const keyring = await startKeyring();
  stops.push(() => keyring.stop());
  const relay = await startRelay();
  stops.push(() => relay.stop());
  const dir = mkdtempSync(path.join(tmpdir(), "quorvel-e2e-files-"));
  const secretFile = path.join(dir, "secret");
  writeFileSync(secretFile, randomBytes(32).toString("base64url"), { mode: 0o600 });
  const sandbox = path.join(dir, "sandbox");
  await startMachine(relay.url, secretFile, sandbox);
  project = path.join(sandbox, "projects", "atelier");
  const server = await startServe(["--server", relay.url, "--sign-in-secret-file", secretFile], { HOME: path.join(dir, "home"), DBUS_SESSION_BUS_ADDRESS: keyring.address });
  stops.push(() => server.stop());
  origin = `http://127.0.0.1:${server.port}`;
  browser = await launchBrowser();
  const context = await browser.newContext({ viewport: { width: 1024, height: 800 } });
  page = await context.newPage();
  await page.goto(server.url);
  const row = await page.waitForSelector("[data-testid=session-row]", { timeout: 30000 });
  sessionId = await row.getAttribute("data-session-id");
});

after(async () => {
  await browser?.close();
  for (const stop of stops.reverse()) stop();
});

const listed = (testId) =>
  page.$$eval(`[data-testid=${testId}] [data-testid=files-row]`, (rows) =>
    rows.map((r) => [r.dataset.path, r.dataset.status, r.querySelector(".files-row-sub").textContent]).sort((a, b) => (a[0] < b[0] ? -1 : 1)),
  );

async function openFiles() {
  await page.goto(`${origin}/session/${encodeURIComponent(sessionId)}/files`);
  await page.waitForSelector("[data-testid=files-screen][data-state=loaded]", { timeout: 20000 });
}

async function search(text) {
  await page.fill("[data-testid=files-search]", text);
  await page.waitForFunction((q) => {
    const results = document.querySelector("[data-testid=files-results]");
    return (results?.dataset.query === q && results.getAttribute("aria-busy") === "false") || document.querySelector(`[data-testid=files-no-results]`)?.dataset.query === q;
  }, text);
  return page.$$eval("[data-testid=files-result]", (rows) => rows.map((r) => r.dataset.path));
}

test("the files screen lists staged, unstaged, renamed, untracked and non-ASCII files as git sees them", async () => {
  await openFiles();
  assert.equal(await page.textContent("[data-testid=files-branch]"), "main");
  assert.deepEqual(await listed("files-staged"), [
    ["src/new-name.ts", "renamed", "src · from src/old-name.ts"],
    ["src/util.ts", "modified", "src • +1"],
  ]);
  assert.deepEqual(await listed("files-unstaged"), [
    ["--output=x", "modified", "Project root • +1"],
    ["assets/logo.png", "untracked", "assets"],
    ["notes/über café.md", "untracked", "notes"],
    ["src/app.ts", "modified", "src • +2 -1"],
  ]);
  for (const [theme, width] of [["light", 390], ["dark", 1024]]) {
    await page.emulateMedia({ colorScheme: theme });
    await page.setViewportSize({ width, height: 800 });
    await page.screenshot({ path: path.join(artifacts, `files-changes-${theme}-${width}.png`), fullPage: true });
  }
  await page.emulateMedia({ colorScheme: "light" });
  await page.setViewportSize({ width: 1024, height: 800 });
});

test("search finds a file by a mistyped name and by the extended syntax", async () => {
  await openFiles();
  const fuzzy = await search("butongroup");
  assert.equal(fuzzy[0], "src/components/ButtonGroup.tsx", fuzzy.join(", "));
  assert.deepEqual(await search("'lib/ .ts$ !test"), ["src/lib/prices.ts"]);
  assert.deepEqual((await search("^docs | =README.md")).sort(), ["README.md", "docs/", "docs/guide.md"], "alternatives");
  await page.screenshot({ path: path.join(artifacts, "files-search.png") });
});

test("a modified file opens on its diff, and its content is one tab away", async () => {
  await openFiles();
  await page.click("[data-testid=files-unstaged] [data-path='src/app.ts']");
  await page.waitForSelector("[data-testid=file-screen][data-tab=diff]");
  const rows = await page.$$eval("[data-testid=file-diff] .diff-line", (lines) => lines.map((l) => [l.dataset.kind, l.querySelector(".diff-content")?.textContent ?? l.textContent]));
  assert.deepEqual(rows.filter(([kind]) => kind === "add" || kind === "remove"), [
    ["remove", "  console.log(total([1, 2, 3]));"],
    ["add", "  const sum = total([1, 2, 3]);"],
    ["add", "  console.log(`total: ${sum}`);"],
  ]);
  await page.screenshot({ path: path.join(artifacts, "files-diff.png") });
  await page.focus("[data-testid=file-tab-diff]");
  await page.keyboard.press("ArrowRight");
  await page.waitForSelector("[data-testid=file-screen][data-tab=file]");
  assert.match(await page.textContent("[data-testid=file-text]"), /const sum = total\(\[1, 2, 3\]\);/);
});

test("a PNG shows the binary notice and is never read", async () => {
  await openFiles();
  await page.click("[data-testid=files-unstaged] [data-path='assets/logo.png']");
  await page.waitForSelector("[data-testid=file-binary]");
  assert.match(await page.textContent("[data-testid=file-binary]"), /Binary File.*logo\.png/);
  await page.waitForTimeout(500);
  assert.deepEqual(calls.filter((c) => c.includes("logo.png")), []);
});

test("a file named like an option of git's shows its content and creates nothing on the machine", async () => {
  const before = execFileSync("git", ["status", "--porcelain=v1", "--untracked-files=all"], { cwd: project }).toString();
  const entries = readdirSync(project).sort();
  await openFiles();
  await page.click("[data-testid=files-unstaged] [data-path='--output=x']");
  await page.waitForSelector("[data-testid=file-screen][data-tab=diff]");
  assert.equal(await page.textContent("[data-testid=file-path]"), "--output=x");
  await page.click("[data-testid=file-tab-file]");
  assert.equal(await page.textContent("[data-testid=file-text] .file-code"), "a file whose name reads like an option\nand a second line");
  assert.ok(calls.some((c) => c.includes("readFile") && c.includes("--output=x")), "the file was read");
  assert.deepEqual(readdirSync(project).sort(), entries);
  assert.equal(execFileSync("git", ["status", "--porcelain=v1", "--untracked-files=all"], { cwd: project }).toString(), before);
});

test("a non-ASCII path opens through the base64 route", async () => {
  await openFiles();
  await page.click("[data-testid=files-unstaged] [data-path='notes/über café.md']");
  await page.waitForSelector("[data-testid=file-text]");
  assert.equal(await page.textContent("[data-testid=file-path]"), "notes/über café.md");
  assert.match(await page.textContent("[data-testid=file-text]"), /Über das Café/);
  for (const [theme, width] of [["dark", 390], ["light", 1024]]) {
    await page.emulateMedia({ colorScheme: theme });
    await page.setViewportSize({ width, height: 800 });
    await page.screenshot({ path: path.join(artifacts, `files-file-${theme}-${width}.png`) });
  }
});

test("a file of 20,000 lines draws only the chunks near the visible part, also after scrolling to its end", async () => {
  const lines = Array.from({ length: 20000 }, (_, i) => `export const value${i + 1} = ${i + 1}; // line ${i + 1}`);
  writeFileSync(path.join(project, "long.ts"), lines.join("\n") + "\n");
  const param = encodeURIComponent(Buffer.from("long.ts", "utf8").toString("base64"));
  await page.goto(`${origin}/session/${encodeURIComponent(sessionId)}/file?path=${param}`);
  await page.waitForSelector("[data-testid=file-text][data-lines='20000']", { timeout: 20000 });
  const drawn = () => page.$$eval("[data-testid=file-text] .files-chunk", (chunks) => chunks.filter((c) => c.dataset.drawn === "true").length);
  assert.ok((await drawn()) <= 2, `${await drawn()} chunks drawn at the top`);
  await page.$eval("[data-testid=file-text]", (el) => {
    let p = el.parentElement;
    while (p && !["auto", "scroll"].includes(getComputedStyle(p).overflowY)) p = p.parentElement;
    (p ?? document.scrollingElement).scrollTop = 1e9;
  });
  await page.waitForFunction(() => document.querySelector("[data-testid=file-text]")?.textContent.includes("// line 20000"));
  assert.ok((await drawn()) <= 2, `${await drawn()} chunks drawn at the end`);
  assert.ok(!(await page.textContent("[data-testid=file-text]")).includes("// line 1\n"), "the first chunk is gone");
});
