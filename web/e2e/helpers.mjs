// Shared plumbing for the end-to-end tests: where the app binary is, and how
// to start it in browser mode.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { fileURLToPath } from "node:url";

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
export const bin = process.env.QUORVEL_BIN ?? path.join(root, "build/asan/shell/quorvel");
export const artifacts = path.join(root, "artifacts");
mkdirSync(artifacts, { recursive: true });

if (!existsSync(bin)) throw new Error(`The app binary is missing at ${bin}; build it first (cmake --build --preset asan).`);

// The app under test gets a home of its own and no session bus, so it never
// touches the developer's data or keyring (no Secret Service reads as signed out).
// System libraries under the web view leak by design; leak checks belong to the core's unit tests.
export const appEnv = {
  ...process.env,
  HOME: mkdtempSync(path.join(tmpdir(), "quorvel-e2e-home-")),
  DBUS_SESSION_BUS_ADDRESS: "disabled:",
  ASAN_OPTIONS: "detect_leaks=0",
  UBSAN_OPTIONS: "print_stacktrace=1",
};
delete appEnv.XDG_DATA_HOME;
delete appEnv.XDG_CACHE_HOME;
delete appEnv.XDG_CONFIG_HOME;

/** The eight text faces the app bundles, as "style weight family". */
export const FACES = [
  "normal 400 IBM Plex Sans",
  "italic 400 IBM Plex Sans",
  "normal 600 IBM Plex Sans",
  "normal 400 IBM Plex Mono",
  "italic 400 IBM Plex Mono",
  "normal 600 IBM Plex Mono",
  "normal 700 Bricolage Grotesque",
  "normal 400 Space Mono",
];

/**
 * Runs in the page: waits for pending font loads, then names every face that
 * loaded (a face is split into character ranges; one loaded range counts).
 */
export async function loadedFaces() {
  await Promise.race([document.fonts.ready, new Promise((r) => setTimeout(r, 10000))]);
  const names = [...document.fonts]
    .filter((f) => f.status === "loaded")
    .map((f) => `${f.style} ${f.weight} ${f.family.replace(/^["']|["']$/g, "")}`);
  return [...new Set(names)].sort();
}

/**
 * Runs in the page: where a session row's parts leave their row, overlap or
 * touch each other, or the row overflows; an empty list means the rows are sound.
 */
export function sessionRowProblems() {
  const problems = [];
  const rows = [...document.querySelectorAll("[data-testid=session-row]")];
  if (rows.length === 0) problems.push("no session rows");
  for (const row of rows) {
    const id = row.dataset.sessionId;
    const box = row.getBoundingClientRect();
    if (getComputedStyle(row).listStyleType !== "none") problems.push(`${id}: drawn with a list bullet`);
    if (row.scrollWidth > row.clientWidth) problems.push(`${id}: content wider than the row`);
    if (box.right > document.documentElement.clientWidth) problems.push(`${id}: row wider than the window`);
    const parts = [...row.querySelectorAll(".session-row-name, .session-state, .session-row-path")].map((e) => [e.className, e.getBoundingClientRect()]);
    for (const [name, r] of parts) {
      if (r.left < box.left - 0.5 || r.right > box.right + 0.5 || r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5) problems.push(`${id}: ${name} leaves its row`);
    }
    for (let i = 0; i < parts.length; i++) {
      for (let j = i + 1; j < parts.length; j++) {
        const [a, ra] = parts[i];
        const [b, rb] = parts[j];
        const sameLine = ra.top < rb.bottom && rb.top < ra.bottom;
        const apart = Math.max(rb.left - ra.right, ra.left - rb.right);
        if (sameLine && apart < 4) problems.push(`${id}: ${a} and ${b} overlap or touch`);
      }
    }
  }
  return problems;
}

/** Starts `quorvel --serve` and resolves with its URL once it prints it. */
export function startServe(extraArgs = [], env = {}) {
  const child = spawn(bin, ["--serve", "--port", "0", ...extraArgs], { env: { ...appEnv, ...env }, stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("quorvel --serve printed no address within 20 s")), 20000);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = /serving at (http:\/\/127\.0\.0\.1:(\d+)\/#token=([0-9a-f]+))/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve({ child, url: m[1], port: Number(m[2]), token: m[3], stop: () => child.kill("SIGTERM") });
      }
    });
    child.on("exit", (code) => reject(new Error(`quorvel --serve exited early with ${code}`)));
  });
}

/** Debian's headless Chromium, kept off every network service of its own. */
export function launchBrowser(extraArgs = []) {
  const executablePath = execFileSync("sh", ["-c", "command -v chromium"]).toString().trim();
  return chromium.launch({
    executablePath,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run", ...extraArgs],
  });
}

/** Waits until `stream` has printed a line matching `pattern`; resolves with the match. */
function waitForLine(child, stream, pattern, what, timeoutMs = 30000) {
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`${what} printed nothing matching ${pattern} within ${timeoutMs} ms:\n${out}`)), timeoutMs);
    stream.on("data", (chunk) => {
      out += chunk;
      const m = pattern.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`${what} exited early with ${code}:\n${out}`));
    });
  });
}

/**
 * A private session bus with a throw-away gnome-keyring unlocked by a test
 * password, for tests that sign in: the app stores its credentials only in
 * the Secret Service. Nothing of the developer's own keyring is touched.
 */
export async function startKeyring() {
  const home = mkdtempSync(path.join(tmpdir(), "quorvel-e2e-keyring-"));
  const runtime = path.join(home, "run");
  mkdirSync(runtime, { mode: 0o700 });
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, "data"), XDG_CONFIG_HOME: path.join(home, "config"), XDG_RUNTIME_DIR: runtime };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const bus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"], { env, stdio: ["ignore", "pipe", "ignore"] });
  const [, address] = await waitForLine(bus, bus.stdout, /^(unix:[^\n]+)\n/, "dbus-daemon", 10000);
  // --unlock creates the login keyring with the password read from stdin and makes it the default.
  const printed = execFileSync("gnome-keyring-daemon", ["--unlock", "--components=secrets"], {
    env: { ...env, DBUS_SESSION_BUS_ADDRESS: address },
    input: "quorvel-test",
  }).toString();
  const pid = Number(/GNOME_KEYRING_PID=(\d+)/.exec(printed)?.[1]);
  return {
    home,
    address,
    stop() {
      if (pid) {
        try {
          process.kill(pid, "SIGTERM");
        } catch {
          // already gone
        }
      }
      bus.kill("SIGTERM");
    },
  };
}

export const testbedDir = path.join(root, "testbed");

/** The testbed relay on a free port with a fresh database. */
export async function startRelay() {
  const dir = mkdtempSync(path.join(tmpdir(), "quorvel-e2e-relay-"));
  const child = spawn(process.execPath, ["--import", "tsx", "relay/main.ts", "--port", "0", "--db", path.join(dir, "relay.sqlite"), "--admin-port", "0", "--quiet"], {
    cwd: testbedDir,
    stdio: ["ignore", "pipe", "inherit"],
  });
  const [, url, adminUrl] = await waitForLine(child, child.stdout, /relay listening on (http:\/\/[^\s]+)\s+admin endpoint on (http:\/\/[^\s]+)/, "the testbed relay");
  return { url: url.replace(/\/$/, ""), adminUrl: adminUrl.replace(/\/$/, ""), stop: () => child.kill("SIGTERM") };
}

/** A simulated terminal asking to join the account; resolves with its links once printed. */
export async function startTerminal(relayUrl, version) {
  const child = spawn(process.execPath, ["--import", "tsx", "machine/main.ts", "--relay", relayUrl, "--link", version, "--exit"], {
    cwd: testbedDir,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let log = "";
  child.stderr.on("data", (c) => (log += c));
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  let online = "";
  child.stdout.on("data", (c) => (online += c));
  const [, link, webRoute] = await waitForLine(child, child.stdout, /(quorvel:\/\/terminal\?\S+)\s+or open the app's route (\S+)/, "the simulated terminal");
  return {
    link,
    webRoute,
    /** Resolves with the exit code once the terminal got its answer and went online. */
    finished: exited.then((code) => ({ code, online: /machine \S+ online/.test(online), log })),
    stop: () => child.kill("SIGTERM"),
  };
}

/** The relay with the simulated machine playing `scenario` for the account in `secretFile`. */
export function startTestbed(secretFile, scenario) {
  const dir = mkdtempSync(path.join(tmpdir(), "quorvel-e2e-testbed-"));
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
      const m = /relay listening on (http:\/\/\S+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve({ url: m[1].replace(/\/$/, ""), log: () => log, stop: () => child.kill("SIGTERM") });
      }
    });
    child.on("exit", (code) => reject(new Error(`the testbed exited with ${code}:\n${log}`)));
  });
}
