// Desktop notifications against a real notification daemon: the app's window and
// dunst share one X server and a private session bus. What the app asked the
// daemon to show is read off the bus; dunst's action menu then picks "Approve",
// and the simulated machine must see the request approved.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { appEnv, artifacts, bin, startKeyring, startTestbed } from "./helpers.mjs";

// Needs dunst and dbus-monitor (Debian packages dunst, dbus-bin; the install script brings them).
// Skipped where they are missing, except in CI, which must run it.
const tools = ["dunst", "dunstctl", "dbus-monitor", "gdbus", "Xvfb"];
const missing = tools.filter((t) => !process.env.PATH.split(":").some((d) => existsSync(path.join(d, t))));
if (process.env.CI === "true" && missing.length > 0) throw new Error(`the notification test needs ${missing.join(", ")}: run scripts/install-deps.sh`);
const notifyRun = missing.length === 0;
const skipReason = `needs ${missing.join(", ")}`;
const run = promisify(execFile);
const stops = [];
const dir = mkdtempSync(path.join(tmpdir(), "quorvel-e2e-notify-"));
let env;
let testbed;
let secretFile;
let busLog = "";
let display;

const until = async (what, check, ms = 90000) => {
  const end = Date.now() + ms;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
};

/** A free X display number. */
function freeDisplay() {
  for (let n = 90 + (process.pid % 50); n < 200; n++) if (!existsSync(`/tmp/.X11-unix/X${n}`) && !existsSync(`/tmp/.X${n}-lock`)) return n;
  throw new Error("no free X display");
}

before(async () => {
  if (!notifyRun) return;
  const keyring = await startKeyring();
  stops.push(() => keyring.stop());
  secretFile = path.join(dir, "secret");
  writeFileSync(secretFile, randomBytes(32).toString("base64url"), { mode: 0o600 });

  display = `:${freeDisplay()}`;
  const xvfb = spawn("Xvfb", [display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"], { stdio: "ignore" });
  stops.push(() => xvfb.kill("SIGTERM"));
  await until("the X server", () => existsSync(`/tmp/.X11-unix/X${display.slice(1)}`), 20000);
  env = { ...appEnv, HOME: dir, DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: keyring.address };

  // dunst's action menu runs this instead of a menu program: it picks the approve action.
  const pick = path.join(dir, "pick.sh");
  writeFileSync(pick, "#!/bin/sh\ngrep -m1 ',approve]'\n", { mode: 0o755 });
  const config = path.join(dir, "dunstrc");
  writeFileSync(config, `[global]\n    dmenu = ${pick}\n`);
  const dunst = spawn("dunst", ["-config", config], { env, stdio: "ignore" });
  stops.push(() => dunst.kill("SIGTERM"));
  const monitor = spawn("dbus-monitor", ["--address", keyring.address, "interface=org.freedesktop.Notifications", "interface=com.canonical.Unity.LauncherEntry"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  monitor.stdout.on("data", (c) => (busLog += c));
  stops.push(() => monitor.kill("SIGTERM"));
  // dunst owns the notification service once it answers on the bus.
  const capabilities = ["call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path", "/org/freedesktop/Notifications",
    "--method", "org.freedesktop.Notifications.GetCapabilities"];
  for (let i = 0; ; i++) {
    try {
      const { stdout } = await run("gdbus", capabilities, { env });
      assert.match(stdout, /'actions'/);
      break;
    } catch (e) {
      if (i > 100) throw e;
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  testbed = await startTestbed(secretFile, "notify");
  stops.push(() => testbed.stop());
});

after(() => {
  for (const stop of stops.reverse()) stop();
});

/** The Notify calls on the bus: summary, body and actions as [id, label] pairs. */
function notifyCalls() {
  const calls = [];
  for (const block of busLog.split(/\n(?=method call|signal|method return|error)/)) {
    if (!/member=Notify\b/.test(block)) continue;
    // app name, icon, summary, body, then the actions; the hints (dict entries) follow
    const strings = [...block.split("dict entry(")[0].matchAll(/^\s+string "((?:[^"\\]|\\.)*)"$/gm)].map((m) => m[1]);
    const [, , summary, body, ...flat] = strings;
    const actions = [];
    for (let i = 0; i + 1 < flat.length; i += 2) actions.push([flat[i], flat[i + 1]]);
    calls.push({ summary, body, actions });
  }
  return calls;
}

/** The counts the app broadcast for its launcher icon, in order. */
function badgeCounts() {
  return busLog
    .split(/\n(?=method call|signal|method return|error)/)
    .filter((b) => /interface=com\.canonical\.Unity\.LauncherEntry; member=Update/.test(b) && b.includes('"application://quorvel.desktop"'))
    .map((b) => Number(/string "count"\s+variant\s+int64 (\d+)/.exec(b)?.[1]));
}

test("a permission request raises a notification whose Approve answers it", { timeout: 240000, skip: !notifyRun && skipReason }, async () => {
  const app = spawn(bin, ["--server", testbed.url, "--sign-in-secret-file", secretFile], { env, stdio: ["ignore", "ignore", "pipe"] });
  let appLog = "";
  app.stderr.on("data", (c) => (appLog += c));
  stops.push(() => app.kill("SIGTERM"));

  const hasApprove = (c) => c.actions.some(([id]) => id === "approve");
  const shown = await until("a notification for the request", () => notifyCalls().find(hasApprove), 150000).catch((e) => {
    throw new Error(`${e.message}\nbus:\n${busLog.slice(-3000)}\napp:\n${appLog.slice(-3000)}\ntestbed:\n${testbed.log().slice(-2000)}`);
  });
  assert.match(shown.summary, /preview/i);
  assert.match(shown.body, /Bash/);
  // activation ("default") opens the request; Approve and Deny answer it
  assert.deepEqual(shown.actions, [["default", "Open"], ["approve", "Approve"], ["deny", "Deny"]]);
  // the request is announced once, however often the agent state is sent again
  await new Promise((r) => setTimeout(r, 2000));
  assert.equal(notifyCalls().filter(hasApprove).length, 1);
  assert.equal(badgeCounts().at(-1), 1);
  // the screen as the user sees it: the window and dunst's notification over it
  await run("import", ["-display", display, "-window", "root", path.join(artifacts, "desktop-notification.png")]).catch(() => {});

  await run("dunstctl", ["context"], { env });
  await until("the machine to see the request approved", () => /permission \S+ approved/.test(testbed.log()), 30000);
  assert.match(busLog, /member=ActionInvoked[\s\S]*string "approve"/);
  // answered: the launcher's count goes back to nothing
  await until("the badge to clear", () => badgeCounts().at(-1) === 0, 30000);
});
