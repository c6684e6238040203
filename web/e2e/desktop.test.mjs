// The real desktop binary in a real WebKitGTK window under Xvfb.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { copyFileSync, mkdtempSync, readFileSync, writeFileSync, chmodSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { appEnv, artifacts, bin, FACES } from "./helpers.mjs";

function runProbe(name, extraArgs = []) {
  const dir = mkdtempSync(path.join(tmpdir(), "quorvel-desktop-"));
  const report = path.join(dir, "report.json");
  const opened = path.join(dir, "opened.txt");
  const recorder = path.join(dir, "open.sh");
  writeFileSync(recorder, `#!/bin/sh\necho "$1" >> '${opened}'\n`);
  chmodSync(recorder, 0o755);
  const env = { ...appEnv, HOME: dir, QUORVEL_OPEN_EXTERNAL: recorder };
  return new Promise((resolve, reject) => {
    const child = spawn("xvfb-run", ["-a", "-s", "-screen 0 1024x768x24", bin, "--probe", report, ...extraArgs], {
      env,
      stdio: ["ignore", "inherit", "inherit"],
    });
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`${name}: the window did not close within 60 s`));
    }, 60000);
    child.on("exit", (code) => {
      clearTimeout(timer);
      if (!existsSync(report)) return reject(new Error(`${name}: no probe report (exit ${code})`));
      if (existsSync(report + ".png")) copyFileSync(report + ".png", path.join(artifacts, `desktop-${name}.png`));
      setTimeout(() => {
        const openedUrls = existsSync(opened) ? readFileSync(opened, "utf8").trim().split("\n") : [];
        resolve({ code, report: JSON.parse(readFileSync(report, "utf8")), openedUrls });
      }, 200);
    });
  });
}

test("the window loads the app from the embedded files and talks to the core", async () => {
  const { code, report, openedUrls } = await runProbe("start");
  assert.equal(code, 0, "closing the window ends the process with status 0");
  assert.equal(report.page.origin, "quorvel-app://app");
  assert.equal(report.page.title, "Quorvel");
  assert.equal(report.page.boot.bridgeAtBoot, true, "the bridge object exists before the first page script");
  assert.equal(report.page.state, "ready");
  assert.match(report.page.hello, /^Quorvel 0\.1\.1 · desktop · protocol 1$/);
  assert.deepEqual(report.bridge.reply, { id: 900001, result: { payload: "probe" } });
  assert.deepEqual(report.bridge.pong, { event: "app.pong", data: { payload: "probe" } });
  assert.equal(report.bridge.locationAfter, "quorvel-app://app/", "navigation away from the app is refused");
  assert.deepEqual(openedUrls, ["https://example.com/opened"], "a web link goes to the system browser, a file link nowhere");
  assert.ok(existsSync(path.join(artifacts, "desktop-start.png")), "a screenshot is kept");
  assert.deepEqual(report.bridge.fonts, [...FACES].sort(), "every bundled text face loads in the window");
  assert.deepEqual(report.bridge.violations, [], "the page loads without a refusal of its policy");
  assert.equal(report.bridge.evalRefused, true, "the host page's policy is in force");
  // Voice in this web view: WebRTC depends on how WebKit was built; the page must
  // get an answer for the microphone (granted to the app's origin, none here).
  const { media } = report.bridge;
  assert.equal(media.getUserMedia, true, "the app's page may ask for the microphone");
  assert.notEqual(media.capture, "NotAllowedError", "the window grants its own page audio capture");
  assert.notEqual(media.capture, "timeout", "a capture request is answered");
  console.log(`desktop: voice media ${JSON.stringify(media)}`);
  console.log(`desktop: first bridge reply ${report.firstReplyMs.toFixed(0)} ms after start`);
});

test("a deep route of the app serves the host page", async () => {
  const { code, report } = await runProbe("deep-route", ["--route", "/session/abc123/info"]);
  assert.equal(code, 0);
  assert.equal(report.page.path, "/session/abc123/info");
  assert.equal(report.page.state, "ready");
});

test("the gallery draws its diagram and a worker-computed diff under the policy", async () => {
  const { code, report } = await runProbe("gallery", ["--route", "/dev/gallery"]);
  assert.equal(code, 0);
  assert.deepEqual(report.bridge.gallery, { diagram: true, largeDiff: true });
  assert.deepEqual(report.bridge.violations, []);
  assert.equal(report.bridge.evalRefused, true);
});

test("with a stand-in microphone the window's page opens an audio capture", async () => {
  const { code, report } = await runProbe("voice-media", ["--probe-voice"]);
  assert.equal(code, 0);
  assert.equal(report.bridge.media.capture, "granted 1");
});
