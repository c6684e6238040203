import "./global.css";
import { bridge } from "../bridge/client";
import { greet } from "./greet";

// Recorded before anything else runs, so tests can tell whether the shell's
// bridge object existed before the first page script.
window.__QUORVEL_BOOT__ = { bridgeAtBoot: typeof window.__QUORVEL__ !== "undefined", at: performance.now() };
performance.mark("page-entry");

// The hello call goes out first, from a script of a few kilobytes: the core
// answers while the app's code (React and every screen's shared parts) loads.
const client = bridge();
const greeting = greet(client);
greeting.catch(() => {}); // a failed start-up is the app's to report

const { mount } = await import("./mount");
performance.mark("app-code-loaded");
await mount(document.getElementById("root")!, client, greeting);
