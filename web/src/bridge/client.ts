// The page's side of the bridge. Two transports, one interface: inside the
// desktop shell, the web view's script-message handler; in a browser, a
// WebSocket to the loopback server that served the page.
import type { BridgeErrorPayload, BridgeEvents, BridgeMethods, EventName, MethodName } from "./protocol";

export class BridgeError extends Error {
  readonly user: boolean;
  constructor(payload: BridgeErrorPayload) {
    super(payload.message);
    this.name = "BridgeError";
    this.user = payload.user;
  }
}

/** The object the desktop shell injects before any page script runs. */
export interface ShellInternals {
  host: "desktop";
  dispatch?: (message: unknown) => void;
  send: (text: string) => Promise<string>;
}

declare global {
  interface Window {
    __QUORVEL__?: ShellInternals;
  }
}

export interface Transport {
  /** Sends one serialized request; replies and events come back through `onMessage`. */
  send(text: string): void;
  onMessage(listener: (text: string) => void): void;
  ready: Promise<void>;
}

type Listener<E extends EventName> = (data: BridgeEvents[E]) => void;

export class BridgeClient {
  private nextId = 1;
  private pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: Error) => void }>();
  private listeners = new Map<string, Set<(data: unknown) => void>>();

  constructor(private readonly transport: Transport) {
    transport.onMessage((text) => this.receive(text));
  }

  async call<M extends MethodName>(method: M, params: BridgeMethods[M]["params"]): Promise<BridgeMethods[M]["result"]> {
    await this.transport.ready;
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      this.transport.send(JSON.stringify({ id, method, params }));
    });
  }

  on<E extends EventName>(event: E, listener: Listener<E>): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(listener as (data: unknown) => void);
    return () => set!.delete(listener as (data: unknown) => void);
  }

  /** Fails every call still waiting, e.g. when the transport closed. */
  failPending(message: string): void {
    for (const [, p] of this.pending) p.reject(new BridgeError({ message, user: false }));
    this.pending.clear();
  }

  private receive(text: string): void {
    let message: { id?: unknown; result?: unknown; error?: BridgeErrorPayload; event?: string; data?: unknown };
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (typeof message.event === "string") {
      for (const listener of this.listeners.get(message.event) ?? []) listener(message.data);
      return;
    }
    if (typeof message.id !== "number") return;
    const waiter = this.pending.get(message.id);
    if (!waiter) return;
    this.pending.delete(message.id);
    if (message.error) waiter.reject(new BridgeError(message.error));
    else waiter.resolve(message.result);
  }
}

/** Inside the desktop shell: requests go through the script-message handler. */
export function shellTransport(internals: ShellInternals): Transport {
  let listener: (text: string) => void = () => {};
  internals.dispatch = (message) => listener(typeof message === "string" ? message : JSON.stringify(message));
  return {
    ready: Promise.resolve(),
    send(text) {
      internals.send(text).then(
        (reply) => listener(reply),
        (err) => console.error("bridge send failed", err),
      );
    },
    onMessage(l) {
      listener = l;
    },
  };
}

const TOKEN_KEY = "quorvel.bridgeToken";

/** Reads the per-launch token from the URL fragment once, keeping it for reloads of this tab. */
export function takeBrowserToken(location: Location, storage: Storage, history: History): string | null {
  const match = /(?:^#|&)token=([A-Za-z0-9_-]+)/.exec(location.hash);
  if (match) {
    storage.setItem(TOKEN_KEY, match[1]);
    history.replaceState(history.state, "", location.pathname + location.search);
    return match[1];
  }
  return storage.getItem(TOKEN_KEY);
}

/** In a browser served by `quorvel --serve`: a WebSocket on the same origin. */
export function webSocketTransport(url: string, token: string, onClose: (reason: string) => void): Transport {
  const socket = new WebSocket(url);
  let listener: (text: string) => void = () => {};
  const ready = new Promise<void>((resolve, reject) => {
    socket.addEventListener("open", () => {
      socket.send(JSON.stringify({ token }));
      resolve();
    });
    socket.addEventListener("error", () => reject(new Error("The bridge connection failed")));
  });
  socket.addEventListener("message", (e) => listener(String(e.data)));
  socket.addEventListener("close", (e) => onClose(e.reason || "The bridge connection closed"));
  return {
    ready,
    send: (text) => socket.send(text),
    onMessage(l) {
      listener = l;
    },
  };
}

let shared: BridgeClient | null = null;

/** The page's one bridge client, created on first use. */
export function bridge(): BridgeClient {
  if (shared) return shared;
  if (window.__QUORVEL__) {
    shared = new BridgeClient(shellTransport(window.__QUORVEL__));
  } else {
    const token = takeBrowserToken(window.location, window.sessionStorage, window.history) ?? "";
    const scheme = window.location.protocol === "https:" ? "wss:" : "ws:";
    const client: BridgeClient = new BridgeClient(
      webSocketTransport(`${scheme}//${window.location.host}/bridge`, token, (reason) => client.failPending(reason)),
    );
    shared = client;
  }
  return shared;
}
