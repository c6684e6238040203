import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { afterEach, describe, expect, it, vi } from "vitest";
import declaration from "../../../core/src/bridge/protocol.json";
import { EVENT_NAMES, METHOD_NAMES } from "./protocol";
import { BridgeClient, BridgeError, shellTransport, takeBrowserToken, type Transport } from "./client";

describe("bridge protocol", () => {
  it("names exactly the methods and events the core declares", () => {
    expect([...METHOD_NAMES].sort()).toEqual(Object.keys(declaration.methods).sort());
    expect([...EVENT_NAMES].sort()).toEqual(Object.keys(declaration.events).sort());
  });

  it("has its generated types up to date with the declaration", () => {
    const script = fileURLToPath(new URL("../../scripts/gen-protocol.mjs", import.meta.url));
    expect(() => execFileSync(process.execPath, [script, "--check"], { stdio: "pipe" })).not.toThrow();
  });
});

function loopback(handler: (req: { id: number; method: string; params: unknown }) => unknown[]): Transport {
  let listener: (text: string) => void = () => {};
  return {
    ready: Promise.resolve(),
    send(text) {
      const replies = handler(JSON.parse(text));
      queueMicrotask(() => replies.forEach((r) => listener(typeof r === "string" ? r : JSON.stringify(r))));
    },
    onMessage(l) {
      listener = l;
    },
  };
}

describe("bridge client", () => {
  it("matches replies to calls by id, delivers events, and ignores garbage", async () => {
    const client = new BridgeClient(
      loopback((req) => [
        "not json",
        { id: 999, result: "stray" },
        { event: "app.pong", data: { payload: req.params } },
        { id: req.id, result: { payload: req.params } },
      ]),
    );
    const events: unknown[] = [];
    client.on("app.pong", (d) => events.push(d.payload));
    await expect(client.call("app.ping", { payload: 1 })).resolves.toEqual({ payload: { payload: 1 } });
    expect(events).toEqual([{ payload: 1 }]);
  });

  it("turns error replies into BridgeError with the user flag", async () => {
    const client = new BridgeClient(loopback((req) => [{ id: req.id, error: { message: "Nope", user: true } }]));
    const err = await client.call("hello", {}).catch((e) => e);
    expect(err).toBeInstanceOf(BridgeError);
    expect(err.message).toBe("Nope");
    expect(err.user).toBe(true);
  });

  it("takes the token from the fragment once and keeps it for reloads", () => {
    const store = new Map<string, string>();
    const storage = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) } as unknown as Storage;
    let replaced = "";
    const history = { state: null, replaceState: (_s: unknown, _t: string, url: string) => (replaced = url) } as unknown as History;
    const loc = { hash: "#token=abc_DEF-1", pathname: "/session/x", search: "?q=1" } as Location;
    expect(takeBrowserToken(loc, storage, history)).toBe("abc_DEF-1");
    expect(replaced).toBe("/session/x?q=1");
    expect(takeBrowserToken({ hash: "", pathname: "/", search: "" } as Location, storage, history)).toBe("abc_DEF-1");
  });
});

/** A transport the test drives by hand: it records what was sent and opens, answers and closes on request. */
function manual(options: { sendFails?: "throw" | "reject" } = {}) {
  let listener: (text: string) => void = () => {};
  let closeListener: (reason: string) => void = () => {};
  let open!: () => void;
  let fail!: (e: Error) => void;
  const sent: { id: number; method: string }[] = [];
  const transport: Transport = {
    ready: new Promise<void>((resolve, reject) => ((open = resolve), (fail = reject))),
    send(text) {
      if (options.sendFails === "throw") throw new Error("socket gone");
      if (options.sendFails === "reject") return Promise.reject(new Error("handler gone"));
      sent.push(JSON.parse(text));
    },
    onMessage: (l) => void (listener = l),
    onClose: (l) => void (closeListener = l),
  };
  return {
    transport,
    sent,
    open,
    reply: (message: unknown) => listener(JSON.stringify(message)),
    close(reason = "closed") {
      fail(new Error(reason));
      closeListener(reason);
    },
  };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("bridge client failures", () => {
  afterEach(() => vi.useRealTimers());

  it.each(["throw", "reject"] as const)("fails a call whose send failed (%s) and forgets it", async (how) => {
    const t = manual({ sendFails: how });
    t.open();
    const client = new BridgeClient(t.transport);
    const err = await client.call("devlog.get", {}).catch((e) => e);
    expect(err).toBeInstanceOf(BridgeError);
    expect(err.message).toMatch(/^Could not send devlog.get: /);
    expect(err.user).toBe(false);
  });

  it("fails a call at once when the desktop shell rejects the message", async () => {
    const internals = { host: "desktop" as const, send: () => Promise.reject(new Error("no handler")) };
    const client = new BridgeClient(shellTransport(internals));
    await expect(client.call("hello", {})).rejects.toThrow("Could not send hello: no handler");
  });

  it("fails waiting calls when the transport closes, and later calls without sending them", async () => {
    const t = manual();
    t.open();
    const client = new BridgeClient(t.transport);
    const waiting = client.call("devlog.get", {});
    await flush();
    expect(t.sent.map((r) => r.method)).toEqual(["devlog.get"]);
    t.close("The bridge connection closed");
    await expect(waiting).rejects.toThrow("The bridge connection closed");
    await expect(client.call("hello", {})).rejects.toThrow("The bridge connection closed");
    expect(t.sent).toHaveLength(1);
    // A reply arriving after all changes nothing.
    t.reply({ id: t.sent[0].id, result: { lines: [] } });
  });

  it("fails a call that waited for a transport that closed before opening", async () => {
    const t = manual();
    const client = new BridgeClient(t.transport);
    const waiting = client.call("hello", {});
    t.close("refused");
    await expect(waiting).rejects.toThrow("refused");
    expect(t.sent).toEqual([]);
  });

  it("times a call out, ignores its late reply, and leaves calls that wait on a person alone", async () => {
    vi.useFakeTimers();
    const t = manual();
    t.open();
    const client = new BridgeClient(t.transport, { timeoutMs: 1000 });
    const slow = client.call("devlog.get", {}).catch((e) => e);
    const custom = client.call("devlog.get", {}, { timeoutMs: 5000 }).catch((e) => e);
    const link = client.call("auth.linkWait", { linkId: "l" });
    await vi.advanceTimersByTimeAsync(1000);
    const err = await slow;
    expect(err).toBeInstanceOf(BridgeError);
    expect(err.message).toBe("No reply to devlog.get within 1000 ms");
    t.reply({ id: t.sent[0].id, result: { lines: ["late"] } });
    await vi.advanceTimersByTimeAsync(4000);
    expect((await custom).message).toBe("No reply to devlog.get within 5000 ms");
    await vi.advanceTimersByTimeAsync(600_000);
    t.reply({ id: t.sent[2].id, result: { signedIn: true, cancelled: false } });
    await expect(link).resolves.toEqual({ signedIn: true, cancelled: false });
  });

  it("reconnects after a close with a growing wait, and tells the page to start again from hello", async () => {
    vi.useFakeTimers();
    const transports: ReturnType<typeof manual>[] = [];
    const client = new BridgeClient(
      () => {
        const t = manual();
        transports.push(t);
        return t.transport;
      },
      { reconnectDelayMs: (attempt) => 100 * 2 ** attempt },
    );
    const reconnects: number[] = [];
    client.onReconnect(() => reconnects.push(transports.length));
    const events: unknown[] = [];
    client.on("app.pong", (d) => events.push(d.payload));

    transports[0].open();
    const first = client.call("devlog.get", {});
    await vi.advanceTimersByTimeAsync(0);
    transports[0].reply({ id: transports[0].sent[0].id, result: { lines: [] } });
    await first;
    expect(reconnects).toEqual([]);
    transports[0].close("gone");
    await expect(client.call("hello", {})).rejects.toThrow("gone");

    await vi.advanceTimersByTimeAsync(100);
    expect(transports).toHaveLength(2);
    transports[1].close("refused"); // never opened: the next try waits longer
    await vi.advanceTimersByTimeAsync(100);
    expect(transports).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(100);
    expect(transports).toHaveLength(3);
    transports[2].open();
    await vi.advanceTimersByTimeAsync(0);
    expect(reconnects).toEqual([3]);

    // Only the current transport is heard; calls go through it.
    transports[0].reply({ event: "app.pong", data: { payload: "stale" } });
    transports[2].reply({ event: "app.pong", data: { payload: "fresh" } });
    expect(events).toEqual(["fresh"]);
    const hello = client.call("devlog.get", {});
    await vi.advanceTimersByTimeAsync(0);
    transports[2].reply({ id: transports[2].sent[0].id, result: { lines: [] } });
    await expect(hello).resolves.toEqual({ lines: [] });
  });

  it("does not ask to start again when no connection ever worked, e.g. a refused token", async () => {
    vi.useFakeTimers();
    const transports: ReturnType<typeof manual>[] = [];
    const client = new BridgeClient(() => {
      const t = manual();
      transports.push(t);
      return t.transport;
    });
    let reconnects = 0;
    client.onReconnect(() => reconnects++);
    for (let i = 0; i < 3; i++) {
      transports[i].open();
      await vi.advanceTimersByTimeAsync(0);
      transports[i].close("refused");
      await vi.advanceTimersByTimeAsync(60_000);
    }
    expect(transports.length).toBeGreaterThanOrEqual(4);
    expect(reconnects).toBe(0);
  });
});
