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
};
delete appEnv.XDG_DATA_HOME;
delete appEnv.XDG_CACHE_HOME;
delete appEnv.XDG_CONFIG_HOME;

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
export function launchBrowser() {
  const executablePath = execFileSync("sh", ["-c", "command -v chromium"]).toString().trim();
  return chromium.launch({
    executablePath,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run"],
  });
}
