// Keystroke to results on the files screen over a 20,000-file index (not a
// test): the built app in browser mode, the testbed relay, and a simulated
// machine whose session folder is a git repository of 20,000 files. Each
// keystroke is timed in the page from the input event to the moment the list
// shows the answer to that text.
// Run (after the web and app builds): QUORVEL_BIN=build/asan/shell/quorvel node web/bench/files-search.bench.mjs
import { execFileSync, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { launchBrowser, startKeyring, startRelay, startServe, testbedDir } from "../e2e/helpers.mjs";

const FILES = 20_000;
const stops = [];
const stopAll = () => stops.reverse().forEach((s) => s());

/** A committed repository of FILES files in nested folders with varied names. */
function makeProject(dir) {
  const words = "alpha beta gamma delta render store parser cache token stream event layout button group checkout price cart order user session".split(" ");
  const exts = ["ts", "tsx", "md", "json", "css", "py", "go", "rs"];
  mkdirSync(dir, { recursive: true });
  for (let i = 0; i < FILES; i++) {
    const a = words[i % words.length];
    const b = words[Math.floor(i / words.length) % words.length];
    const folder = path.join(dir, "pkg" + (i % 40), a, b);
    mkdirSync(folder, { recursive: true });
    writeFileSync(path.join(folder, `${b}-${a}-${i}.${exts[i % exts.length]}`), `${i}\n`);
  }
  const env = { ...process.env, GIT_AUTHOR_NAME: "b", GIT_AUTHOR_EMAIL: "b@b.invalid", GIT_COMMITTER_NAME: "b", GIT_COMMITTER_EMAIL: "b@b.invalid", GIT_CONFIG_GLOBAL: "/dev/null" };
  execFileSync("git", ["init", "-q", "-b", "main"], { cwd: dir, env });
  execFileSync("git", ["add", "-A"], { cwd: dir, env });
  execFileSync("git", ["commit", "-q", "-m", "files"], { cwd: dir, env });
}

function startMachine(relayUrl, secretFile, sandbox) {
  const child = spawn(process.execPath, ["--import", "tsx", "machine/main.ts", "--relay", relayUrl, "--secret-file", secretFile, "--scenario", "files", "--sandbox", sandbox], {
    cwd: testbedDir,
    stdio: ["ignore", "pipe", "inherit"],
  });
  stops.push(() => child.kill("SIGTERM"));
  return new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (c) => {
      out += c;
      if (/scenario files: /.test(out)) resolve();
    });
    child.on("exit", (code) => reject(new Error(`simulator exited with ${code}: ${out}`)));
  });
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

try {
  const dir = mkdtempSync(path.join(tmpdir(), "quorvel-bench-files-"));
  const sandbox = path.join(dir, "sandbox");
  // the scenario leaves a project that already has a repository alone
  makeProject(path.join(sandbox, "projects", "atelier"));
  const keyring = await startKeyring();
  stops.push(() => keyring.stop());
  const relay = await startRelay();
  stops.push(() => relay.stop());
  const secretFile = path.join(dir, "secret");
  writeFileSync(secretFile, randomBytes(32).toString("base64url"), { mode: 0o600 });
  await startMachine(relay.url, secretFile, sandbox);
  const server = await startServe(["--server", relay.url, "--sign-in-secret-file", secretFile], { HOME: path.join(dir, "home"), DBUS_SESSION_BUS_ADDRESS: keyring.address });
  stops.push(() => server.stop());
  const browser = await launchBrowser();
  stops.push(() => void browser.close());
  const page = await browser.newPage({ viewport: { width: 1024, height: 800 } });
  await page.goto(server.url);
  const row = await page.waitForSelector("[data-testid=session-row]", { timeout: 30000 });
  const id = await row.getAttribute("data-session-id");
  await page.goto(`http://127.0.0.1:${server.port}/session/${encodeURIComponent(id)}/files`);
  // a clean tree opens in search mode: the first answer builds the index
  const started = Date.now();
  await page.waitForSelector("[data-testid=files-results][aria-busy=false]", { timeout: 120000 });
  console.log(`index of ${FILES} files listed and first results shown in ${Date.now() - started} ms`);

  // one keystroke at a time, each waiting for its answer
  const texts = ["b", "bu", "but", "butt", "butto", "button", "button ", "button g", "button gr", "button gro", "button grou", "button group",
    "c", "ch", "che", "chec", "check", "checko", "checkou", "checkout", "checkout.", "checkout.t", "checkout.ts",
    "'pkg1/", "'pkg1/ .md$", "'pkg1/ .md$ !alpha", "=price", "^pkg3", "stre", "stream", "streem", "strem-ordr", "xyzzy"];
  const times = [];
  for (const text of texts) {
    const ms = await page.evaluate(async (value) => {
      const input = document.querySelector("[data-testid=files-search]");
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
      const t0 = performance.now();
      setter.call(input, value);
      input.dispatchEvent(new Event("input", { bubbles: true }));
      const want = value.trim();
      for (;;) {
        await new Promise((r) => requestAnimationFrame(r));
        const results = document.querySelector("[data-testid=files-results]");
        const answered = (results && results.dataset.query === want && results.getAttribute("aria-busy") === "false") || document.querySelector("[data-testid=files-no-results]")?.dataset.query === want;
        if (answered) return performance.now() - t0;
      }
    }, text);
    times.push(ms);
  }
  console.log(`keystroke to results over ${FILES} files: median ${median(times).toFixed(1)} ms, max ${Math.max(...times).toFixed(1)} ms (${times.length} keystrokes)`);
  console.log(times.map((t, i) => `${JSON.stringify(texts[i])} ${t.toFixed(1)}`).join("\n"));

  // the same searches as bare bridge calls: what the core and the bridge take without the page
  const bare = await page.evaluate(
    async ({ sessionId, queries }) => {
      const ws = new WebSocket(`ws://${location.host}/bridge`);
      await new Promise((resolve, reject) => ((ws.onopen = resolve), (ws.onerror = reject)));
      ws.send(JSON.stringify({ token: sessionStorage.getItem("quorvel.bridgeToken") }));
      const out = [];
      let id = 100;
      for (const query of queries) {
        const mine = ++id;
        const t0 = performance.now();
        const answered = new Promise((resolve) => (ws.onmessage = (e) => JSON.parse(e.data).id === mine && resolve()));
        ws.send(JSON.stringify({ id: mine, method: "git.searchFiles", params: { sessionId, query, limit: 100 } }));
        await answered;
        out.push(performance.now() - t0);
      }
      ws.close();
      return out;
    },
    { sessionId: id, queries: texts.map((t) => t.trim()).filter(Boolean) },
  );
  console.log(`the same searches as bridge calls alone: median ${median(bare).toFixed(1)} ms`);
} finally {
  stopAll();
}
