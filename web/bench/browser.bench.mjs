// The longest main-thread task while Chromium shows each benchmark case (not a
// test). Builds the gallery test page, serves it, and mounts one case per page.
// Run: node bench/browser.bench.mjs
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { build } from "vite";

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const outDir = mkdtempSync(path.join(tmpdir(), "quorvel-bench-"));
await build({
  configFile: false,
  root: web,
  logLevel: "warn",
  esbuild: { jsx: "automatic" },
  build: { outDir, target: "es2022", rollupOptions: { input: path.join(web, "e2e/gallery/index.html") } },
});
const server = http.createServer((req, res) => {
  const url = new URL(req.url, "http://x");
  const file = url.pathname === "/" ? path.join(outDir, "e2e/gallery/index.html") : path.join(outDir, path.normalize(url.pathname));
  try {
    res.writeHead(200, { "Content-Type": file.endsWith(".js") ? "text/javascript" : file.endsWith(".css") ? "text/css" : "text/html" });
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

for (const name of ["message", "diff", "longline"]) {
  const results = [];
  for (let round = 0; round < 3; round++) {
    const page = await browser.newPage();
    await page.goto(`${origin}/?view=bench`);
    await page.evaluate((n) => window.__prepareBench(n), name);
    await page.waitForTimeout(300);
    await page.evaluate(() => {
      window.__tasks = [];
      new PerformanceObserver((list) => window.__tasks.push(...list.getEntries().map((e) => e.duration))).observe({ type: "longtask" });
    });
    const started = Date.now();
    await page.evaluate(() => window.__mountBench());
    // wait until the page has been quiet (no DOM growth) for a second
    let last = -1;
    for (;;) {
      await page.waitForTimeout(1000);
      const size = await page.evaluate(() => document.body.getElementsByTagName("*").length);
      if (size === last) break;
      last = size;
    }
    const tasks = await page.evaluate(() => window.__tasks);
    results.push({ longest: Math.max(0, ...tasks), count: tasks.length, total: Date.now() - started - 1000, nodes: last });
    await page.close();
  }
  const best = results.map((r) => r.longest).sort((a, b) => a - b);
  console.log(`${name.padEnd(10)} longest task per run: ${best.map((x) => x.toFixed(0)).join(", ")} ms; long tasks: ${results.map((r) => r.count).join(", ")}; DOM nodes: ${results[0].nodes}`);
}
await browser.close();
server.close();
rmSync(outDir, { recursive: true, force: true });
