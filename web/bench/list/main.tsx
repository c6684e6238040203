// Benchmark page: the real app around a stand-in core that serves a large
// account, with hooks to time the first paint and one session's change.
import "../../src/app/global.css";
import { createRoot } from "react-dom/client";
import { App } from "../../src/app/App";
import { BridgeClient, type Transport } from "../../src/bridge/client";
import { renderCounter } from "../../src/features/sessions/SessionList";
import { bigStore } from "../listData";

declare global {
  interface Window {
    __mount(): Promise<number>;
    __change(id: string): Promise<{ ms: number; rows: number }>;
  }
}

const store = bigStore(Date.now());
let listener: (text: string) => void = () => {};
const transport: Transport = {
  ready: Promise.resolve(),
  send(text) {
    const { id, method } = JSON.parse(text);
    queueMicrotask(() => {
      const result =
        method === "hello"
          ? { product: "Quorvel", version: "0", protocol: 1, host: "browser", snapshot: { auth: { status: "signedIn", error: null }, store } }
          : {};
      listener(JSON.stringify({ id, result }));
    });
  },
  onMessage(l) {
    listener = l;
  },
};

const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));

window.__mount = async () => {
  const started = performance.now();
  createRoot(document.getElementById("root")!).render(<App client={new BridgeClient(transport)} />);
  while (!document.querySelector("[data-testid=session-row]")) await new Promise((r) => setTimeout(r, 1));
  await frame();
  return performance.now() - started;
};

window.__change = async (id: string) => {
  const session = store.sessions[id];
  session.thinking = !session.thinking;
  session.thinkingAt = Date.now();
  const before = renderCounter.rows;
  const started = performance.now();
  listener(JSON.stringify({ event: "store.changed", data: { sessions: { upserts: [{ ...session }], removed: [] } } }));
  await frame();
  return { ms: performance.now() - started, rows: renderCounter.rows - before };
};
