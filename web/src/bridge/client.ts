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
  /**
   * Hands one serialized request over; throws or rejects when it could not be sent.
   * Replies and events come back through `onMessage`.
   */
  send(text: string): void | Promise<void>;
  onMessage(listener: (text: string) => void): void;
  /** Called once when the transport can carry nothing more; transports that cannot close leave it out. */
  onClose?(listener: (reason: string) => void): void;
  /** Settles when the transport can send; a transport that fails to open rejects it. */
  ready: Promise<void>;
}

export interface ClientOptions {
  /** How long a call waits for its reply; 0 waits for ever. */
  timeoutMs?: number;
  /** The wait before reconnecting after a close, by attempt (from 0); only for a client built with a connect function. */
  reconnectDelayMs?: (attempt: number) => number;
}

export interface CallOptions {
  /** Overrides the client's timeout for this call; 0 waits for ever. */
  timeoutMs?: number;
}

/** Long enough for the core's own remote deadlines; a reply missing this long is lost, not late. */
export const DEFAULT_TIMEOUT_MS = 120_000;
/** Calls that wait on a person, or retry until the relay answers, by design: a timeout would cut them short. */
const UNBOUNDED_METHODS: ReadonlySet<string> = new Set<MethodName>(["auth.linkWait", "usage.query"]);
const defaultReconnectDelay = (attempt: number) => Math.min(10_000, 500 * 2 ** attempt);

type Listener<E extends EventName> = (data: BridgeEvents[E]) => void;
interface Waiter {
  resolve: (v: unknown) => void;
  reject: (e: Error) => void;
  timer?: ReturnType<typeof setTimeout>;
}

const failure = (message: string) => new BridgeError({ message, user: false });

/**
 * Calls and events over one transport. Built with a connect function, the client
 * opens a new transport after a close; the core sees a new page then, so
 * `onReconnect` listeners must start again from `hello`.
 */
export class BridgeClient {
  private nextId = 1;
  private pending = new Map<number, Waiter>();
  private listeners = new Map<string, Set<(data: unknown) => void>>();
  private reconnectListeners = new Set<() => void>();
  private transport: Transport | undefined;
  /** Why the transport is closed; calls fail at once while it is set. */
  private closedReason: string | null = null;
  /** Some transport of this client carried a message from the core. */
  private established = false;
  private readonly timeoutMs: number;
  private readonly connect: (() => Transport) | null;
  private readonly reconnectDelay: (attempt: number) => number;
  private reconnectTimer: ReturnType<typeof setTimeout> | undefined;

  constructor(transport: Transport | (() => Transport), options: ClientOptions = {}) {
    this.timeoutMs = options.timeoutMs ?? DEFAULT_TIMEOUT_MS;
    this.reconnectDelay = options.reconnectDelayMs ?? defaultReconnectDelay;
    this.connect = typeof transport === "function" ? transport : null;
    this.attach(typeof transport === "function" ? transport() : transport, 0);
  }

  async call<M extends MethodName>(
    method: M,
    params: BridgeMethods[M]["params"],
    options: CallOptions = {},
  ): Promise<BridgeMethods[M]["result"]> {
    if (this.closedReason !== null) throw failure(this.closedReason);
    const transport = this.transport!;
    await transport.ready;
    // The transport may have closed (or been replaced) while this call waited for it.
    if (this.closedReason !== null || transport !== this.transport) throw failure(this.closedReason ?? "The bridge connection closed");
    const id = this.nextId++;
    const timeoutMs = options.timeoutMs ?? (UNBOUNDED_METHODS.has(method) ? 0 : this.timeoutMs);
    return new Promise((resolve, reject) => {
      const waiter: Waiter = { resolve: resolve as (v: unknown) => void, reject };
      if (timeoutMs > 0)
        waiter.timer = setTimeout(() => this.settle(id, failure(`No reply to ${method} within ${timeoutMs} ms`)), timeoutMs);
      this.pending.set(id, waiter);
      const sendFailed = (e: unknown) =>
        this.settle(id, failure(`Could not send ${method}: ${e instanceof Error ? e.message : String(e)}`));
      try {
        const sent = transport.send(JSON.stringify({ id, method, params }));
        if (sent) sent.catch(sendFailed);
      } catch (e) {
        sendFailed(e);
      }
    });
  }

  on<E extends EventName>(event: E, listener: Listener<E>): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(listener as (data: unknown) => void);
    return () => set!.delete(listener as (data: unknown) => void);
  }

  /** Called after a new transport opened; the core treats it as a new page. */
  onReconnect(listener: () => void): () => void {
    this.reconnectListeners.add(listener);
    return () => this.reconnectListeners.delete(listener);
  }

  /** Fails every call still waiting, e.g. when the transport closed. */
  failPending(message: string): void {
    const waiting = [...this.pending.keys()];
    for (const id of waiting) this.settle(id, failure(message));
  }

  private attach(transport: Transport, attempt: number): void {
    const first = this.transport === undefined;
    this.transport = transport;
    // Heard from: the core accepted this connection (a refused token closes it before any reply).
    let heard = false;
    transport.onMessage((text) => {
      if (transport !== this.transport) return;
      heard = this.established = true;
      this.receive(text);
    });
    transport.ready.then(
      () => {
        if (transport !== this.transport || this.closedReason !== null) return;
        // Only a page that had a working connection has state to start again; this also keeps a
        // reloading page whose token is refused from reloading for ever.
        if (!first && this.established) for (const listener of [...this.reconnectListeners]) listener();
      },
      () => {},
    );
    transport.onClose?.((reason) => {
      if (transport !== this.transport || this.closedReason !== null) return;
      this.closedReason = reason;
      this.failPending(reason);
      // A connection that never worked waits longer before the next try; one that worked starts over.
      if (this.connect) this.scheduleReconnect(heard ? 0 : attempt + 1);
    });
  }

  private scheduleReconnect(attempt: number): void {
    clearTimeout(this.reconnectTimer);
    this.reconnectTimer = setTimeout(() => {
      this.closedReason = null;
      this.attach(this.connect!(), attempt);
    }, this.reconnectDelay(attempt));
  }

  private settle(id: number, error: Error | null, result?: unknown): void {
    const waiter = this.pending.get(id);
    if (!waiter) return;
    this.pending.delete(id);
    clearTimeout(waiter.timer);
    if (error) waiter.reject(error);
    else waiter.resolve(result);
  }

  private receive(text: string): void {
    let message: { id?: unknown; result?: unknown; error?: BridgeErrorPayload; event?: string; data?: unknown };
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (typeof message !== "object" || message === null) return;
    if (typeof message.event === "string") {
      for (const listener of [...(this.listeners.get(message.event) ?? [])]) listener(message.data);
      return;
    }
    if (typeof message.id !== "number") return;
    if (message.error) this.settle(message.id, new BridgeError(message.error));
    else this.settle(message.id, null, message.result);
  }
}

/** Inside the desktop shell: requests go through the script-message handler. */
export function shellTransport(internals: ShellInternals): Transport {
  let listener: (text: string) => void = () => {};
  internals.dispatch = (message) => listener(typeof message === "string" ? message : JSON.stringify(message));
  return {
    ready: Promise.resolve(),
    // A rejected send fails its call through the client.
    send: (text) => internals.send(text).then((reply) => listener(reply)),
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
export function webSocketTransport(url: string, token: string): Transport {
  const socket = new WebSocket(url);
  let listener: (text: string) => void = () => {};
  let closeListener: (reason: string) => void = () => {};
  const ready = new Promise<void>((resolve, reject) => {
    socket.addEventListener("open", () => {
      socket.send(JSON.stringify({ token }));
      resolve();
    });
    socket.addEventListener("error", () => reject(new Error("The bridge connection failed")));
    // A socket may close without an error event; calls waiting for it must not hang.
    socket.addEventListener("close", () => reject(new Error("The bridge connection closed")));
  });
  socket.addEventListener("message", (e) => listener(String(e.data)));
  socket.addEventListener("close", (e) => closeListener(e.reason || "The bridge connection closed"));
  return {
    ready,
    send(text) {
      // WebSocket.send drops messages silently once the socket is closing.
      if (socket.readyState !== WebSocket.OPEN) throw new Error("The bridge connection is not open");
      socket.send(text);
    },
    onMessage(l) {
      listener = l;
    },
    onClose(l) {
      closeListener = l;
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
    const client = new BridgeClient(() => webSocketTransport(`${scheme}//${window.location.host}/bridge`, token));
    // The core forgot this page with its old connection (subscriptions, link waits), and events
    // may have been missed: a reload starts again from hello with the token kept in this tab.
    client.onReconnect(() => window.location.reload());
    shared = client;
  }
  return shared;
}
