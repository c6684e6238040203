// The session list with 1,000 sessions on 50 machines in Chromium (not a test):
// first paint, one session's status change (time and rows drawn again), and
// the longest main-thread task while scrolling to the end.
// Run: node bench/list.bench.mjs
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { build } from "vite";

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const outDir = mkdtempSync(path.join(tmpdir(), "quorvel-bench-list-"));
await build({
  configFile: false,
  root: web,
  logLevel: "warn",
  esbuild: { jsx: "automatic" },
  build: { outDir, target: "es2022", rollupOptions: { input: path.join(web, "bench/list/index.html") } },
});
const types = { ".js": "text/javascript", ".css": "text/css", ".html": "text/html", ".woff2": "font/woff2" };
const server = http.createServer((req, res) => {
  const url = new URL(req.url, "http://x");
  const file = url.pathname === "/" ? path.join(outDir, "bench/list/index.html") : path.join(outDir, path.normalize(url.pathname));
  try {
    res.writeHead(200, { "Content-Type": types[path.extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  } catch {
    res.writeHead(404).end();
  }
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const origin = `http://127.0.0.1:${server.address().port}`;
const browser = await chromium.launch({
  executablePath: execFileSync("sh", ["-c", "command -v chromium"]).toString().trim(),
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--no-first-run"],
});

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const paints = [];
const changes = { visible: [], offscreen: [] };
const rows = { visible: new Set(), offscreen: new Set() };
const scrollTasks = [];
for (let round = 0; round < 3; round++) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  await page.goto(origin);
  paints.push(await page.evaluate(() => window.__mount()));
  await page.waitForTimeout(500);
  // s0000, s0040 and s0160 are in the first project card, at the top; s0199 is far below.
  for (const [kind, id] of [["visible", "s0000"], ["offscreen", "s0199"], ["visible", "s0160"], ["offscreen", "s0199"], ["visible", "s0040"]]) {
    const r = await page.evaluate((i) => window.__change(i), id);
    changes[kind].push(r.ms);
    rows[kind].add(r.rows);
  }
  await page.evaluate(() => {
    window.__tasks = [];
    new PerformanceObserver((list) => window.__tasks.push(...list.getEntries().map((e) => e.duration))).observe({ type: "longtask" });
  });
  const mounted = await page.evaluate(async () => {
    const list = document.querySelector("[data-testid=session-list]");
    let most = 0;
    while (list.scrollTop + list.clientHeight < list.scrollHeight - 1) {
      list.scrollTop += 600;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      most = Math.max(most, list.querySelectorAll("[data-testid=session-row]").length);
    }
    return most;
  });
  const tasks = await page.evaluate(() => window.__tasks);
  scrollTasks.push({ longest: Math.max(0, ...tasks), count: tasks.length, mounted });
  await page.close();
}
console.log(`first paint (1,000 sessions, 50 machines): ${paints.map((x) => x.toFixed(0)).join(", ")} ms (median ${median(paints).toFixed(0)})`);
for (const kind of ["visible", "offscreen"])
  console.log(`one status change (${kind} row): median ${median(changes[kind]).toFixed(1)} ms to the next frame; session rows drawn again: ${[...rows[kind]].join(", ")}`);
console.log(`scrolling to the end: longest task ${scrollTasks.map((s) => s.longest.toFixed(0)).join(", ")} ms; long tasks ${scrollTasks.map((s) => s.count).join(", ")}; most rows mounted at once ${scrollTasks[0].mounted}`);
await browser.close();
server.close();
rmSync(outDir, { recursive: true, force: true });
