import "./global.css";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { bridge } from "../bridge/client";

// Recorded before anything else runs, so tests can tell whether the shell's
// bridge object existed before the first page script.
window.__QUORVEL_BOOT__ = { bridgeAtBoot: typeof window.__QUORVEL__ !== "undefined", at: performance.now() };

createRoot(document.getElementById("root")!).render(<App client={bridge()} />);
