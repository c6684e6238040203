// Browser mode in headless Chromium, and the loopback server's gatekeeping.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import path from "node:path";
import { artifacts, launchBrowser, startServe } from "./helpers.mjs";

let server;
let browser;

before(async () => {
  server = await startServe();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  server?.stop();
});

/** A raw request, so Host and Origin can be anything. */
function rawRequest(headers, reqPath = "/") {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port: server.port, path: reqPath, headers, setHost: false }, (res) => {
      let body = "";
      res.on("data", (c) => (body += c));
      res.on("end", () => resolve({ status: res.statusCode, type: res.headers["content-type"], csp: res.headers["content-security-policy"], body }));
    });
    req.on("upgrade", (res, socket) => {
      socket.destroy();
      resolve({ status: res.statusCode, upgraded: true });
    });
    req.on("error", reject);
    req.end();
  });
}

const wsUpgrade = (extra) => ({
  Host: `127.0.0.1:${server.port}`,
  Connection: "Upgrade",
  Upgrade: "websocket",
  "Sec-WebSocket-Version": "13",
  "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==",
  ...extra,
});

test("the page loads and completes the bridge hello", async () => {
  const page = await browser.newPage();
  // every refusal of the host page's policy, from the first byte on
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  await page.goto(server.url);
  await page.waitForSelector("[data-testid=hello]");
  assert.equal(await page.title(), "Quorvel");
  assert.match(await page.textContent("[data-testid=hello]"), /^Quorvel 0\.1\.1 · browser · protocol 1$/);
  assert.equal(await page.evaluate(() => window.__QUORVEL_BOOT__.bridgeAtBoot), false, "no shell object in a browser");
  assert.equal(new URL(page.url()).hash, "", "the token leaves the address bar");
  // A reload of the same tab keeps working without the fragment.
  await page.reload();
  await page.waitForSelector("[data-testid=hello]");
  assert.deepEqual(await page.evaluate(() => window.__violations), [], "page, theme script and bridge socket pass the policy");
  const res = await rawRequest({ Host: `127.0.0.1:${server.port}` }, "/");
  assert.match(res.csp ?? "", /script-src 'self';.*connect-src 'self';.*frame-ancestors 'none'/);
  await page.screenshot({ path: path.join(artifacts, "browser-start.png") });
  await page.close();
});

test("a deep route serves the host page", async () => {
  const res = await rawRequest({ Host: `127.0.0.1:${server.port}` }, "/session/abc/info");
  assert.equal(res.status, 200);
  assert.match(res.type, /^text\/html/);
  assert.match(res.body, /<title>Quorvel<\/title>/);
});

test("a bridge connection without the right token is refused", async () => {
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${server.port}/`);
  const outcomes = await page.evaluate(async () => {
    const attempt = (first) =>
      new Promise((resolve) => {
        const ws = new WebSocket(`ws://${location.host}/bridge`);
        const replies = [];
        ws.onopen = () => {
          if (first !== null) ws.send(first);
          ws.send(JSON.stringify({ id: 1, method: "hello", params: {} }));
        };
        ws.onmessage = (e) => replies.push(String(e.data));
        ws.onclose = (e) => resolve({ code: e.code, replies });
        setTimeout(() => resolve({ code: "still open", replies }), 3000);
      });
    return [await attempt(JSON.stringify({ token: "0".repeat(48) })), await attempt(JSON.stringify({ nothing: 1 }))];
  });
  for (const outcome of outcomes) {
    assert.equal(outcome.code, 1008);
    assert.deepEqual(outcome.replies, []);
  }
  await page.close();
});

test("a foreign Host or Origin is refused", async () => {
  const cases = [
    { what: "DNS-rebound host", headers: { Host: `evil.example:${server.port}` } },
    { what: "another port", headers: { Host: `127.0.0.1:${server.port + 1}` } },
    { what: "cross-site page", headers: { Host: `127.0.0.1:${server.port}`, Origin: "http://evil.example" } },
    { what: "cross-site bridge", headers: wsUpgrade({ Origin: "http://evil.example" }), path: "/bridge" },
    { what: "rebound bridge", headers: wsUpgrade({ Host: `evil.example:${server.port}` }), path: "/bridge" },
  ];
  for (const c of cases) {
    const res = await rawRequest(c.headers, c.path ?? "/");
    assert.equal(res.status, 403, c.what);
    assert.notEqual(res.upgraded, true, c.what);
  }
  const ok = await rawRequest(wsUpgrade({ Origin: `http://127.0.0.1:${server.port}` }), "/bridge");
  assert.equal(ok.status, 101, "our own page may open the bridge");
});
