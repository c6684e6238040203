#!/usr/bin/env node
// Cold start of the desktop app to its first `hello` answer, against a bare
// WebKitGTK window loading a blank page that posts one message to its host,
// measured side by side in one run under one Xvfb server. Each run gets a
// fresh home (no web-view caches); the runs alternate so that other work on
// the machine disturbs both sides alike. Prints the medians and their ratio.
//
//   node scripts/measure-startup.mjs [runs]    (QUORVEL_BIN picks the binary)
//   node scripts/measure-startup.mjs [runs] ... --also NAME=BINARY ...
//        another build of the app beside the first, in the same runs.
//   node scripts/measure-startup.mjs [runs] --page NAME=DIST ...
//        the page alone instead of the app: each built web/ folder is served
//        by the same bare window under the app's scheme and bridge object, and
//        timed to the arrival of its `hello` (no core; it answers in
//        milliseconds), so page builds can be compared side by side.
//   node scripts/measure-startup.mjs [runs] --cached
//        start with the relay down: the app signs in to a demo account on the
//        testbed (relay and simulated machine) and fills its cache, the testbed
//        stops, and every run starts the app again on that data folder (its
//        own keyring on a private bus) and is timed to the first paint of the
//        cached session list; also prints when the core answered the first
//        `hello` and how long that answer took in the core.
//   node scripts/measure-startup.mjs [runs] --cached --session
//        the same, but the window opens on the cached session with the most
//        messages and is timed to the first paint of its conversation.
import { execFileSync, spawn } from "node:child_process";
import { createRequire } from "node:module";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { randomBytes } from "node:crypto";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "..");
const bin = process.env.QUORVEL_BIN ?? path.join(root, "build/release/shell/quorvel");
const args = process.argv.slice(2);
const runs = /^\d+$/.test(args[0] ?? "") ? Number(args.shift()) : 15;
const pages = [];
const apps = [{ name: "app", bin }];
let cached = false;
let session = false;
while (args.length) {
  if (args[0] === "--also" && args[1]) {
    const [name, other] = args[1].split("=");
    apps.push({ name, bin: path.resolve(other) });
    args.splice(0, 2);
  } else if (args[0] === "--page" && args[1]) {
    const [name, dir] = args[1].split("=");
    pages.push({ name, dir: path.resolve(dir) });
    args.splice(0, 2);
  } else if (args[0] === "--cached") {
    cached = true;
    args.shift();
  } else if (args[0] === "--session") {
    session = true;
    args.shift();
  } else throw new Error(`unknown argument ${args[0]}`);
}
if (session && !cached) throw new Error("--session goes with --cached");
if (!pages.length && !existsSync(bin)) throw new Error(`no app binary at ${bin}; build it or set QUORVEL_BIN`);

const work = mkdtempSync(path.join(tmpdir(), "quorvel-startup-"));
const baseline = path.join(work, "baseline");
const flags = execFileSync("pkg-config", ["--cflags", "--libs", "webkit2gtk-4.1", "gtk+-3.0"], { encoding: "utf8" }).trim().split(/\s+/);
execFileSync("cc", ["-O2", "-o", baseline, path.join(here, "startup-baseline.c"), ...flags]);

// One X server for every run, so its own start-up is in neither figure.
// It picks a free display itself and says which once it accepts connections
// (others may run their own X servers on this machine meanwhile).
const xvfb = spawn("Xvfb", ["-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"], { stdio: ["ignore", "pipe", "ignore"] });
const display = `:${(await waitForLine(xvfb, xvfb.stdout, /^(\d+)\n/, "Xvfb", 10))[1]}`;

// Spawns `command` and resolves with the milliseconds to the first output line
// matching `marker` and everything printed until then. A run gets a fresh home
// unless it is given one (which it then keeps).
function timeTo(command, args, marker, extraEnv, keptHome) {
  const home = keptHome ?? mkdtempSync(path.join(work, "home-"));
  const env = { ...process.env, DISPLAY: display, HOME: home, DBUS_SESSION_BUS_ADDRESS: "disabled:", ASAN_OPTIONS: "detect_leaks=0", ...extraEnv };
  for (const key of ["XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"]) delete env[key];
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const child = spawn(command, args, { env, stdio: ["ignore", "pipe", "pipe"] });
    let seen = false;
    const lines = [];  // { ms, text }: each line printed and when it came
    const timer = setTimeout(() => { child.kill("SIGKILL"); reject(new Error(`${command}: no "${marker}" within 60 s:\n${lines.map((l) => l.text).join("\n")}`)); }, 60000);
    const watch = (stream) => {
      let partial = "";
      stream.on("data", (chunk) => {
        const ms = Number(process.hrtime.bigint() - started) / 1e6;
        const parts = (partial + chunk).split("\n");
        partial = parts.pop();
        for (const text of parts) lines.push({ ms, text });
        if (seen || !parts.some((text) => text.includes(marker))) return;
        seen = true;
        clearTimeout(timer);
        child.kill("SIGTERM");
        child.on("exit", () => {
          // A helper process may still be writing there as it goes: try again briefly.
          if (!keptHome) rmSync(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
          resolve({ ms, lines });
        });
      });
    };
    watch(child.stdout);
    watch(child.stderr);
  });
}

// Resolves with the first match of `pattern` in what `child` prints on `stream`.
function waitForLine(child, stream, pattern, what, seconds = 60) {
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`${what} printed nothing matching ${pattern} within ${seconds} s:\n${out}`)), seconds * 1000);
    stream.on("data", (chunk) => {
      out += chunk;
      const m = pattern.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    });
    child.on("exit", (code) => { clearTimeout(timer); reject(new Error(`${what} exited with ${code}:\n${out}`)); });
  });
}

// The account for --cached: a private session bus with an unlocked throw-away
// keyring (the app keeps its credentials only there), a secret, and a data
// folder whose cache one online run fills before the testbed goes.
async function prepareCachedAccount(stops) {
  const keyHome = path.join(work, "keyring");
  const runtime = path.join(keyHome, "run");
  mkdirSync(runtime, { recursive: true, mode: 0o700 });
  const keyEnv = { ...process.env, HOME: keyHome, XDG_DATA_HOME: path.join(keyHome, "data"), XDG_CONFIG_HOME: path.join(keyHome, "config"), XDG_RUNTIME_DIR: runtime };
  delete keyEnv.DISPLAY;
  const bus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"], { env: keyEnv, stdio: ["ignore", "pipe", "ignore"] });
  stops.push(() => bus.kill("SIGTERM"));
  const [, address] = await waitForLine(bus, bus.stdout, /^(unix:[^\n]+)\n/, "dbus-daemon");
  const printed = execFileSync("gnome-keyring-daemon", ["--unlock", "--components=secrets"], { env: { ...keyEnv, DBUS_SESSION_BUS_ADDRESS: address }, input: "measure" }).toString();
  const keyringPid = Number(/GNOME_KEYRING_PID=(\d+)/.exec(printed)?.[1]);
  if (keyringPid) stops.push(() => process.kill(keyringPid, "SIGTERM"));

  const secretFile = path.join(work, "secret");
  writeFileSync(secretFile, randomBytes(32).toString("base64url"), { mode: 0o600 });
  const testbed = spawn(process.execPath, ["--import", "tsx", "scripts/demo.ts", "--secret-file", secretFile, "--port", "0", "--db", path.join(work, "relay.sqlite"), "--scenario", "demo", "--pace", "50"],
    { cwd: path.join(root, "testbed"), stdio: ["ignore", "pipe", "ignore"] });
  let testbedUp = true;
  stops.push(() => testbedUp && testbed.kill("SIGINT"));
  const [, relayUrl] = await waitForLine(testbed, testbed.stdout, /relay listening on (http:\/\/\S+)/, "the testbed");

  // Online while the scenario plays, so its messages reach the app (and its cache) as they come.
  const home = mkdtempSync(path.join(work, "cached-home-"));
  // No accessibility bus: on a desktop it is already running, here it would start with each run.
  const env = { DBUS_SESSION_BUS_ADDRESS: address, QUORVEL_STARTUP_MARK: "1", NO_AT_BRIDGE: "1" };
  const app = spawn(bin, ["--server", relayUrl.replace(/\/$/, ""), "--sign-in-secret-file", secretFile],
    { env: { ...process.env, ...env, DISPLAY: display, HOME: home, ASAN_OPTIONS: "detect_leaks=0" }, stdio: ["ignore", "ignore", "pipe"] });
  const exited = new Promise((resolve) => app.on("exit", resolve));
  stops.push(() => app.kill("SIGKILL"));
  await waitForLine(app, app.stderr, /quorvel: mark session-list-shown/, "the app signing in", 120);
  // The scenario's messages keep coming for a while (its last turn waits for the user's answer);
  // the cache writes them in batches of a quarter second.
  await new Promise((r) => setTimeout(r, 10000));
  app.kill("SIGTERM");
  await exited;
  return { env, home, relayDb: path.join(work, "relay.sqlite"), stopTestbed: () => new Promise((resolve) => { testbed.once("exit", resolve); testbed.kill("SIGINT"); testbedUp = false; }) };
}

// The page's own marks on the way (when the window reported them), so a run shows where its time
// went: each on this script's clock, less the time the report took to reach the window.
const pageMarks = (lines) => {
  const marks = {};
  for (const { ms, text } of lines) {
    const m = /quorvel: mark (\S+) at ([\d.]+) ms \(made at ([\d.]+) ms\)/.exec(text);
    if (m && !(`mark ${m[1]}` in marks)) marks[`mark ${m[1]}`] = ms - (Number(m[2]) - Number(m[3]));
  }
  return marks;
};
const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
// A subject is timed to its marker; `extras` reads further figures of one run from its lines.
const subject = (name, run, extras = () => ({})) => ({ name, run, extras, times: [], extra: {} });
const subjects = [subject("bare WebKitGTK window, blank page", () => timeTo(baseline, [], "ready"))];
const stops = [];
if (pages.length) {
  for (const p of pages) subjects.push(subject(`page ${p.name} to its hello`, () => timeTo(baseline, [p.dir], "ready")));
} else if (cached) {
  const account = await prepareCachedAccount(stops).catch((e) => {
    for (const stop of stops.reverse()) {
      try { stop(); } catch { /* already gone */ }
    }
    xvfb.kill();
    rmSync(work, { recursive: true, force: true });
    throw e;
  });
  await account.stopTestbed();
  const helloFigures = (lines) => {
    const line = lines.find((l) => l.text.includes("quorvel: first bridge reply"));
    const m = /asked at ([\d.]+) ms, answered at ([\d.]+) ms/.exec(line?.text ?? "");
    return line && m ? { "first hello answered": line.ms, "hello inside the core": Number(m[2]) - Number(m[1]), ...pageMarks(lines) } : pageMarks(lines);
  };
  if (session) {
    // Session ids are not secret: the relay keeps them in clear beside the sealed records.
    const Database = createRequire(path.join(root, "testbed/package.json"))("better-sqlite3");
    const db = new Database(account.relayDb, { readonly: true });
    const { id, count } = db.prepare("SELECT session_id AS id, COUNT(*) AS count FROM messages GROUP BY session_id ORDER BY count DESC LIMIT 1").get();
    db.close();
    for (const app of apps)
      subjects.push(subject(`${app.name} to a cached conversation (${count} messages), relay down`,
        () => timeTo(app.bin, ["--route", `/session/${id}`], "quorvel: mark conversation-shown", account.env, account.home), helloFigures));
  } else {
    for (const app of apps)
      subjects.push(subject(`${app.name} to the cached session list, relay down`,
        () => timeTo(app.bin, [], "quorvel: mark session-list-shown", account.env, account.home), helloFigures));
  }
} else {
  for (const app of apps)
    subjects.push(subject(`${app.name} to its first hello answer`, () => timeTo(app.bin, [], "quorvel: first bridge reply", { QUORVEL_STARTUP_MARK: "1" }), pageMarks));
}
const record = (s, result) => {
  s.times.push(result.ms);
  for (const [name, ms] of Object.entries(s.extras(result.lines))) (s.extra[name] ??= []).push(ms);
};
try {
  // One of each first, untimed: the libraries' pages come into memory for all.
  for (const s of subjects) await s.run();
  for (let i = 0; i < runs; i++) for (const s of subjects) record(s, await s.run());
} finally {
  for (const stop of stops.reverse()) {
    try { stop(); } catch { /* already gone */ }
  }
  xvfb.kill();
  rmSync(work, { recursive: true, force: true });
}
const fmt = (xs) => `median ${median(xs).toFixed(0)} ms (min ${Math.min(...xs).toFixed(0)}, max ${Math.max(...xs).toFixed(0)})`;
const bare = median(subjects[0].times);
for (const s of subjects) {
  console.log(`${s.name.padEnd(44)} ${fmt(s.times)}  ${(median(s.times) / bare).toFixed(2)}x`);
  for (const [name, xs] of Object.entries(s.extra)) console.log(`  ${name.padEnd(42)} ${fmt(xs)}`);
}
console.log(`${runs} runs each, alternating${pages.length ? "" : ` (${path.relative(root, bin)})`}`);
