// How the session screen copes with a 10,000-message conversation in Chromium
// (figures, not a test). Builds the app, serves it, and stands in for the core
// with a page-side bridge that answers from memory, so only the page is timed.
// Run: node bench/session.bench.mjs [--dist web/dist]   (an existing build skips building again)
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { build } from "vite";

const COUNT = 10_000;
const ROUNDS = 10;
const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const given = process.argv.indexOf("--dist");
const outDir = given > 0 ? path.resolve(process.argv[given + 1]) : mkdtempSync(path.join(tmpdir(), "quorvel-session-bench-"));
if (given < 0) await build({ root: web, logLevel: "warn", build: { outDir, emptyOutDir: true } });

const server = http.createServer((req, res) => {
  const url = new URL(req.url, "http://x");
  let file = path.join(outDir, path.normalize(url.pathname));
  try {
    readFileSync(file);
  } catch {
    file = path.join(outDir, "index.html");
  }
  const type = file.endsWith(".js") ? "text/javascript" : file.endsWith(".css") ? "text/css" : file.endsWith(".woff2") ? "font/woff2" : "text/html";
  res.writeHead(200, { "Content-Type": type });
  res.end(readFileSync(file));
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const origin = `http://127.0.0.1:${server.address().port}`;

/** A conversation of `count` messages, newest first, as the core publishes it. */
function conversation(count) {
  const messages = [];
  for (let i = 0; i < count; i++) {
    const at = 1_700_000_000_000 + i * 1000;
    if (i % 4 === 0) messages.push({ id: `m${i}`, kind: "user-text", createdAt: at, text: `Question ${i}: what does step ${i} change?` });
    else if (i % 4 === 3)
      messages.push({
        id: `m${i}`,
        kind: "tool-call",
        createdAt: at,
        children: [],
        tool: { name: "Bash", state: "completed", input: { command: `npm test -- --grep ${i}` }, createdAt: at, startedAt: at, completedAt: at + 500, description: null, result: `ok ${i}` },
      });
    else
      messages.push({
        id: `m${i}`,
        kind: "agent-text",
        createdAt: at,
        text: `## Step ${i}\n\nThe change touches **${i % 7} files**; see \`src/file${i}.ts\`.\n\n- first point\n- second point with some more words to wrap the line at phone width`,
      });
  }
  return messages.reverse();
}

/** The stand-in core, installed before the page's own scripts. */
function fakeCore(messages) {
  const now = Date.now();
  const session = {
    id: "s1", seq: 1, createdAt: now, updatedAt: now, active: true, activeAt: now, presence: "online", thinking: false, thinkingAt: 0,
    metadata: { path: "/home/bench/project", homeDir: "/home/bench", host: "bench", machineId: "m1", flavor: "claude", version: "0.12.0" },
    metadataVersion: 1, agentState: {}, agentStateVersion: 1, dataEncryptionKey: null, draft: null, permissionMode: "default",
  };
  const store = { sessions: { s1: session }, machines: {}, isDataReady: true, sessionsData: [], sessionListViewData: [] };
  window.__benchMessages = messages;
  const reply = (id, result) => JSON.stringify({ id, result });
  window.__QUORVEL__ = {
    host: "desktop",
    send: async (text) => {
      const { id, method } = JSON.parse(text);
      if (method === "hello")
        return reply(id, { product: "Quorvel", version: "0", protocol: 1, host: "desktop", snapshot: { auth: { status: "signedIn", error: null }, settings: {}, localSettings: {}, profile: {}, store } });
      if (method === "messages.subscribe") return reply(id, { sessionId: "s1", messages: window.__benchMessages, isLoaded: true });
      return reply(id, {});
    },
  };
  // The frame in which an element first shows up, for the timings below.
  window.__paintedAt = (selector) =>
    new Promise((resolve) => {
      const check = () => {
        if (document.querySelector(selector)) requestAnimationFrame(() => setTimeout(() => resolve(performance.now())));
        else requestAnimationFrame(check);
      };
      check();
    });
}

const browser = await chromium.launch({
  executablePath: execFileSync("sh", ["-c", "command -v chromium"]).toString().trim(),
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--no-first-run", "--enable-precise-memory-info", "--js-flags=--expose-gc"],
});
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const messages = conversation(COUNT);
const newest = messages[0].id;

const cold = [];
const warm = [];
const update = [];
let memory = null;
for (let round = 0; round < ROUNDS; round++) {
  const page = await browser.newPage({ viewport: { width: 1024, height: 800 } });
  await page.addInitScript(fakeCore, messages);
  // Cold: the page loads straight into the session.
  await page.goto(`${origin}/session/s1`);
  cold.push(await page.evaluate((id) => window.__paintedAt(`[data-vkey="${id}"]`), newest));

  // Warm: from the home screen to the session, the app already running.
  await page.click("[data-testid=header-back]");
  await page.waitForSelector("[data-testid=session-screen]", { state: "detached" });
  warm.push(
    await page.evaluate(async (id) => {
      const started = performance.now();
      const state = { qv: { stack: ["/", "/session/s1"], pushed: true } };
      history.pushState(state, "", "/session/s1");
      dispatchEvent(new PopStateEvent("popstate", { state }));
      return (await window.__paintedAt(`[data-vkey="${id}"]`)) - started;
    }, newest),
  );

  // One new message arriving.
  update.push(
    await page.evaluate(async (n) => {
      const id = `new${n}`;
      const started = performance.now();
      window.__QUORVEL__.dispatch({ event: "messages.changed", data: { sessionId: "s1", isLoaded: true, upserts: [{ id, kind: "agent-text", createdAt: Date.now(), text: `A **new** message ${n}` }] } });
      return (await window.__paintedAt(`[data-vkey="${id}"]`)) - started;
    }, round),
  );

  if (round === ROUNDS - 1) {
    memory = await page.evaluate(async () => {
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      const measure = () => {
        window.gc?.();
        return { elements: document.getElementsByTagName("*").length, rows: document.querySelectorAll("[data-vkey]").length, heapMB: performance.memory.usedJSHeapSize / 1048576 };
      };
      const before = measure();
      const list = document.querySelector("[data-testid=chat-list]");
      const started = performance.now();
      for (let step = 0; list.scrollTop > 0 && step < 50_000; step++) {
        list.scrollTop = Math.max(0, list.scrollTop - list.clientHeight);
        await frame();
      }
      const scrolled = performance.now() - started;
      await new Promise((r) => setTimeout(r, 500));
      return { before, after: measure(), scrolledMs: scrolled, firstRow: document.querySelector("[data-vkey]")?.getAttribute("data-vkey") };
    });
  }
  if (round === 0 && process.env.SHOTS) {
    for (const [name, width, scheme] of [["phone-light", 390, "light"], ["phone-dark", 390, "dark"], ["tablet-light", 1024, "light"]]) {
      await page.setViewportSize({ width, height: 800 });
      await page.emulateMedia({ colorScheme: scheme });
      await page.waitForTimeout(300);
      await page.screenshot({ path: path.join(process.env.SHOTS, `bench-session-${name}.png`) });
    }
    await page.setViewportSize({ width: 1024, height: 800 });
    await page.emulateMedia({ colorScheme: "light" });
  }
  await page.close();
}

const f = (xs) => `median ${median(xs).toFixed(0)} ms (min ${Math.min(...xs).toFixed(0)}, max ${Math.max(...xs).toFixed(0)})`;
console.log(`first paint, page load into a ${COUNT}-message session: ${f(cold)}`);
console.log(`first paint, in-app navigation to it:            ${f(warm)}`);
console.log(`one new message, bridge event to pixels:          ${f(update)}`);
console.log(
  `page before scrolling: ${memory.before.elements} elements (${memory.before.rows} rows), ${memory.before.heapMB.toFixed(1)} MB heap; ` +
    `after scrolling to the oldest (${memory.firstRow}, ${memory.scrolledMs.toFixed(0)} ms): ${memory.after.elements} elements (${memory.after.rows} rows), ${memory.after.heapMB.toFixed(1)} MB heap`,
);
await browser.close();
server.close();
if (given < 0) rmSync(outDir, { recursive: true, force: true });
