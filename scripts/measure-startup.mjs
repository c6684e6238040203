#!/usr/bin/env node
// Cold start of the desktop app to its first `hello` answer, against a bare
// WebKitGTK window loading a blank page that posts one message to its host,
// measured side by side in one run under one Xvfb server. Each run gets a
// fresh home (no web-view caches); the runs alternate so that other work on
// the machine disturbs both sides alike. Prints the medians and their ratio.
//
//   node scripts/measure-startup.mjs [runs]    (QUORVEL_BIN picks the binary)
//   node scripts/measure-startup.mjs [runs] --page NAME=DIST ...
//        the page alone instead of the app: each built web/ folder is served
//        by the same bare window under the app's scheme and bridge object, and
//        timed to the arrival of its `hello` (no core; it answers in
//        milliseconds), so page builds can be compared side by side.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "..");
const bin = process.env.QUORVEL_BIN ?? path.join(root, "build/release/shell/quorvel");
const args = process.argv.slice(2);
const runs = /^\d+$/.test(args[0] ?? "") ? Number(args.shift()) : 15;
const pages = [];
while (args[0] === "--page" && args[1]) {
  const [name, dir] = args[1].split("=");
  pages.push({ name, dir: path.resolve(dir) });
  args.splice(0, 2);
}
if (!pages.length && !existsSync(bin)) throw new Error(`no app binary at ${bin}; build it or set QUORVEL_BIN`);

const work = mkdtempSync(path.join(tmpdir(), "quorvel-startup-"));
const baseline = path.join(work, "baseline");
const flags = execFileSync("pkg-config", ["--cflags", "--libs", "webkit2gtk-4.1", "gtk+-3.0"], { encoding: "utf8" }).trim().split(/\s+/);
execFileSync("cc", ["-O2", "-o", baseline, path.join(here, "startup-baseline.c"), ...flags]);

// One X server for every run, so its own start-up is in neither figure.
const display = `:${90 + Math.floor(Math.random() * 400)}`;
const xvfb = spawn("Xvfb", [display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"], { stdio: "ignore" });
const socket = `/tmp/.X11-unix/X${display.slice(1)}`;
for (let i = 0; i < 100 && !existsSync(socket); i++) await new Promise((r) => setTimeout(r, 50));
if (!existsSync(socket)) throw new Error("Xvfb did not start");

// Milliseconds from spawning `command` to the first output line matching `marker`.
function timeTo(command, args, marker, extraEnv) {
  const home = mkdtempSync(path.join(work, "home-"));
  const env = { ...process.env, DISPLAY: display, HOME: home, DBUS_SESSION_BUS_ADDRESS: "disabled:", ASAN_OPTIONS: "detect_leaks=0", ...extraEnv };
  for (const key of ["XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"]) delete env[key];
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const child = spawn(command, args, { env, stdio: ["ignore", "pipe", "pipe"] });
    let seen = false;
    const timer = setTimeout(() => { child.kill("SIGKILL"); reject(new Error(`${command}: no "${marker}" within 30 s`)); }, 30000);
    const watch = (stream) => {
      let buffered = "";
      stream.on("data", (chunk) => {
        buffered += chunk;
        if (seen || !buffered.includes(marker)) return;
        seen = true;
        const ms = Number(process.hrtime.bigint() - started) / 1e6;
        clearTimeout(timer);
        child.kill("SIGTERM");
        child.on("exit", () => { rmSync(home, { recursive: true, force: true }); resolve(ms); });
      });
    };
    watch(child.stdout);
    watch(child.stderr);
  });
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
const subjects = [{ name: "bare WebKitGTK window, blank page", run: () => timeTo(baseline, [], "ready"), times: [] }];
if (pages.length) {
  for (const p of pages) subjects.push({ name: `page ${p.name} to its hello`, run: () => timeTo(baseline, [p.dir], "ready"), times: [] });
} else {
  subjects.push({ name: "app to its first hello answer", run: () => timeTo(bin, [], "quorvel: first bridge reply", { QUORVEL_STARTUP_MARK: "1" }), times: [] });
}
try {
  // One of each first, untimed: the libraries' pages come into memory for all.
  for (const s of subjects) await s.run();
  for (let i = 0; i < runs; i++) for (const s of subjects) s.times.push(await s.run());
} finally {
  xvfb.kill();
  rmSync(work, { recursive: true, force: true });
}
const fmt = (xs) => `median ${median(xs).toFixed(0)} ms (min ${Math.min(...xs).toFixed(0)}, max ${Math.max(...xs).toFixed(0)})`;
const bare = median(subjects[0].times);
for (const s of subjects) console.log(`${s.name.padEnd(40)} ${fmt(s.times)}  ${(median(s.times) / bare).toFixed(2)}x`);
console.log(`${runs} runs each, alternating${pages.length ? "" : ` (${path.relative(root, bin)})`}`);
