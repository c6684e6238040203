// The conversation views in real Chromium: the developer gallery (screenshots),
// a corpus of hostile inputs in every place the views show outside data, and
// which links reach the system opener. The page is built on its own and served
// under the host page's Content-Security-Policy.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { build } from "vite";

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const artifacts = path.join(web, "..", "artifacts");
mkdirSync(artifacts, { recursive: true });

export const CSP = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data:",
  "font-src 'self' data:",
  "connect-src 'self'",
  "object-src 'none'",
  "base-uri 'none'",
  "frame-src 'none'",
  "form-action 'none'",
  "frame-ancestors 'none'",
].join("; ");

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2", ".woff": "font/woff", ".svg": "image/svg+xml" };

let outDir;
let server;
let origin;
let browser;

before(async () => {
  outDir = mkdtempSync(path.join(tmpdir(), "quorvel-gallery-"));
  await build({
    configFile: false,
    root: web,
    logLevel: "warn",
    base: "/",
    esbuild: { jsx: "automatic" },
    build: { outDir, emptyOutDir: true, target: "es2022", rollupOptions: { input: path.join(web, "e2e/gallery/index.html") } },
  });
  server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    let file = path.normalize(path.join(outDir, decodeURIComponent(url.pathname)));
    if (!file.startsWith(outDir)) return res.writeHead(403).end();
    if (url.pathname === "/" || url.pathname.endsWith("/")) file = path.join(outDir, "e2e/gallery/index.html");
    try {
      const body = readFileSync(file);
      // "?policy=off" serves the page without the policy, to show the views are safe on their own
      const headers = { "Content-Type": TYPES[path.extname(file)] ?? "application/octet-stream" };
      if (url.searchParams.get("policy") !== "off") headers["Content-Security-Policy"] = CSP;
      res.writeHead(200, headers);
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  const executablePath = execFileSync("sh", ["-c", "command -v chromium"]).toString().trim();
  browser = await chromium.launch({
    executablePath,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
});

after(async () => {
  await browser?.close();
  server?.close();
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

/** Opens a page and records everything a hostile input could make it do. */
async function watchedPage(query) {
  const page = await browser.newPage({ viewport: { width: 900, height: 1200 } });
  const seen = { dialogs: [], foreign: [], navigations: [], errors: [], csp: [] };
  page.on("dialog", (d) => {
    seen.dialogs.push(d.message());
    void d.dismiss();
  });
  page.on("request", (r) => {
    if (!r.url().startsWith(origin) && !r.url().startsWith("data:") && !r.url().startsWith("blob:")) seen.foreign.push(r.url());
  });
  page.on("framenavigated", (f) => seen.navigations.push(f.url()));
  page.on("pageerror", (e) => seen.errors.push(String(e)));
  page.on("console", (m) => {
    if (/Content Security Policy/i.test(m.text())) seen.csp.push(m.text());
  });
  await page.goto(`${origin}/${query}`, { waitUntil: "load" });
  return { page, seen };
}

test("the gallery renders every kind of content, with a diagram, under the policy", async () => {
  const { page, seen } = await watchedPage("?view=gallery");
  await page.waitForSelector(".md-mermaid-svg svg", { timeout: 60000 });
  await page.waitForSelector(".md-mermaid-error");
  // a large diff is computed in a worker, which the policy allows
  await page.waitForSelector("[data-gallery=large-diff] .diff-add", { timeout: 60000 });
  assert.match(await page.locator("[data-gallery=large-diff] .diff-add").first().textContent(), /replaced\(\)/);
  assert.deepEqual(seen.errors, []);
  assert.deepEqual(seen.csp, []);
  assert.ok((await page.locator(".tool-card").count()) >= 15);
  assert.equal(await page.locator(".md-table-column").count(), 3);
  for (const theme of ["light", "dark"]) {
    await page.goto(`${origin}/?view=gallery&theme=${theme}`);
    await page.waitForSelector(".md-mermaid-svg svg", { timeout: 60000 });
    await page.setViewportSize({ width: 900, height: 1200 });
    await page.screenshot({ path: path.join(artifacts, `gallery-${theme}.png`), fullPage: true });
    // phone width: nothing may push the page wider than the screen
    await page.setViewportSize({ width: 390, height: 844 });
    assert.ok((await page.evaluate(() => document.documentElement.scrollWidth)) <= 390, `no sideways scroll at phone width (${theme})`);
    await page.screenshot({ path: path.join(artifacts, `gallery-${theme}-phone.png`), fullPage: true });
  }
  await page.close();
});

for (const policy of ["on", "off"]) {
  test(`no hostile input runs script, opens a dialog, navigates or reaches another host (policy ${policy})`, async () => {
    const query = `?view=corpus&policy=${policy}`;
    const { page, seen } = await watchedPage(query);
    await page.waitForSelector("[data-mermaid] .md-mermaid-svg, [data-mermaid] .md-mermaid-failed", { timeout: 60000 });
    await page.waitForFunction(() => document.querySelectorAll("[data-mermaid] .md-mermaid-placeholder").length === 0, null, { timeout: 60000 });
    // hover and focus everything
    await page.evaluate(() => {
      for (const el of document.querySelectorAll("*")) {
        el.dispatchEvent(new MouseEvent("mouseover", { bubbles: true }));
        el.dispatchEvent(new FocusEvent("focus"));
      }
    });
    await page.waitForTimeout(500);
    assert.equal(await page.evaluate(() => window.__xss ?? 0), 0);
    assert.deepEqual(seen.dialogs, []);
    assert.deepEqual(seen.foreign, []);
    assert.deepEqual(seen.navigations, [`${origin}/${query}`]);
    // nothing from the payloads became an element
    const smuggled = await page.evaluate(
      () =>
        document.querySelectorAll(
          "[data-corpus] :is(script, iframe, object, embed, img, video, audio, form, math, base, meta, link, portal, frameset, template, details, dialog, input:not(.question-option input), style:not(svg style))",
        ).length,
    );
    assert.equal(smuggled, 0);
    assert.equal(await page.locator("[data-mermaid] svg :is([onload], [onerror], foreignObject, a, script, iframe, image, use)").count(), 0);
    if (policy === "off") {
      // the watch itself works: markup that does get in is caught
      await page.evaluate(() => document.body.insertAdjacentHTML("beforeend", '<img src="x" onerror="window.__xss=(window.__xss||0)+1">'));
      await page.waitForFunction(() => window.__xss === 1);
    }
    await page.close();
  });
}

test("only http, https and mailto links reach the system opener", async () => {
  const { page, seen } = await watchedPage("?view=corpus");
  const anchors = page.locator("[data-links] a");
  const count = await anchors.count();
  for (let i = 0; i < count; i++) await anchors.nth(i).click();
  // the unsafe links are plain text: clicking their text does nothing
  for (const text of await page.locator("[data-links] .md-text").allTextContents()) if (!text) throw new Error("empty link text");
  const opened = await page.evaluate(() => window.__opened);
  assert.deepEqual(opened, ["https://github.com/owner/repo#readme", "http://example.com/path?q=1", "mailto:someone@example.com"]);
  assert.deepEqual(seen.navigations, [`${origin}/?view=corpus`]);
  await page.close();
});
