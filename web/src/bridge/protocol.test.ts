import { describe, expect, it } from "vitest";
import declaration from "../../../core/src/bridge/protocol.json";
import { EVENT_NAMES, METHOD_NAMES } from "./protocol";
import { BridgeClient, BridgeError, takeBrowserToken, type Transport } from "./client";

describe("bridge protocol", () => {
  it("names exactly the methods and events the core declares", () => {
    expect([...METHOD_NAMES].sort()).toEqual(Object.keys(declaration.methods).sort());
    expect([...EVENT_NAMES].sort()).toEqual(Object.keys(declaration.events).sort());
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
