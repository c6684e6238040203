// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { expect, it, vi } from "vitest";
import { BridgeClient, type Transport } from "../bridge/client";
import { retryDelay } from "./messages";
import { CoreProvider, stateFromHello, useLoadOlderMessages, useSessionMessages, type SessionMessagesView } from "./state";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

it("follows a session's messages from subscribing to unsubscribing, keeping changes that beat the answer", async () => {
  let listener: (text: string) => void = () => {};
  const calls: { method: string; params: unknown }[] = [];
  let answerSubscribe: () => void = () => {};
  const emit = (event: string, data: unknown) => listener(JSON.stringify({ event, data }));
  const transport: Transport = {
    ready: Promise.resolve(),
    send(text) {
      const { id, method, params } = JSON.parse(text);
      calls.push({ method, params });
      const reply = (result: unknown) => listener(JSON.stringify({ id, result }));
      if (method === "messages.subscribe")
        answerSubscribe = () =>
          reply({ sessionId: "s", isLoaded: false, messages: [{ id: "a", kind: "user-text", createdAt: 1, text: "old" }] });
      else queueMicrotask(() => reply({}));
    },
    onMessage(l) {
      listener = l;
    },
  };
  const client = new BridgeClient(transport);
  const seen: string[][] = [];
  function Probe() {
    const { messages } = useSessionMessages("s");
    seen.push(messages.map((m) => `${m.id}:${m.text}`));
    return null;
  }
  const container = document.createElement("div");
  const root = createRoot(container);
  const initial = stateFromHello({ product: "Quorvel", version: "0", protocol: 1, host: "browser" });
  await act(async () => root.render(<CoreProvider client={client} initial={initial}><Probe /></CoreProvider>));

  // A change of the subscribed session arrives before the subscription's answer; another session's is ignored.
  await act(async () => {
    emit("messages.changed", { sessionId: "s", isLoaded: true, upserts: [{ id: "b", kind: "agent-text", createdAt: 2, text: "new" }] });
    emit("messages.changed", { sessionId: "other", isLoaded: true, upserts: [{ id: "x", kind: "agent-text", createdAt: 3, text: "x" }] });
    answerSubscribe();
  });
  expect(seen.at(-1)).toEqual(["b:new", "a:old"]);

  await act(async () => emit("messages.changed", { sessionId: "s", isLoaded: true, upserts: [{ id: "a", kind: "user-text", createdAt: 1, text: "edited" }] }));
  expect(seen.at(-1)).toEqual(["b:new", "a:edited"]);

  await act(async () => root.unmount());
  // (The provider's own start-up calls, such as reading the server, are not this hook's.)
  expect(calls.map((c) => c.method).filter((m) => m.startsWith("messages."))).toEqual(["messages.subscribe", "messages.unsubscribe"]);
});

/** A core that answers `messages.subscribe` as the test says and everything else with {}. */
function scriptedCore(subscribe: (params: { sessionId: string }) => Promise<unknown>) {
  let listener: (text: string) => void = () => {};
  const calls: string[] = [];
  const transport: Transport = {
    ready: Promise.resolve(),
    send(text) {
      const { id, method, params } = JSON.parse(text);
      calls.push(`${method}${params?.sessionId ? ` ${params.sessionId}` : ""}`);
      const answer = method === "messages.subscribe" ? subscribe(params) : Promise.resolve({});
      answer.then(
        (result) => listener(JSON.stringify({ id, result })),
        (e: Error) => listener(JSON.stringify({ id, error: { message: e.message } })),
      );
    },
    onMessage(l) {
      listener = l;
    },
  };
  return { client: new BridgeClient(transport), calls, emit: (event: string, data: unknown) => listener(JSON.stringify({ event, data })) };
}

const base = stateFromHello({ product: "Quorvel", version: "0", protocol: 1, host: "browser" });
const views: Record<string, SessionMessagesView> = {};
function View({ name, session }: { name: string; session: string }) {
  views[name] = useSessionMessages(session);
  return null;
}
const messagesCalls = (calls: string[]) => calls.filter((c) => c.startsWith("messages."));

it("shares one subscription between views of a session; only the last one to go unsubscribes", async () => {
  const core = scriptedCore(async ({ sessionId }) => ({ sessionId, isLoaded: true, messages: [{ id: "m", kind: "user-text", createdAt: 1, text: sessionId }] }));
  const root = createRoot(document.createElement("div"));
  const show = (names: string[]) =>
    act(async () =>
      root.render(
        <CoreProvider client={core.client} initial={base}>
          {names.map((n) => (
            <View key={n} name={n} session={n === "other" ? "t" : "s"} />
          ))}
        </CoreProvider>,
      ),
    );
  await show(["one", "two", "other"]);
  expect(views.one.messages.map((m) => m.text)).toEqual(["s"]);
  expect(views.two.messages.map((m) => m.text)).toEqual(["s"]);
  await show(["two", "other"]);
  // The remaining view still follows its session.
  await act(async () => core.emit("messages.changed", { sessionId: "s", isLoaded: true, upserts: [{ id: "n", kind: "agent-text", createdAt: 2, text: "more" }] }));
  expect(views.two.messages.map((m) => m.id)).toEqual(["n", "m"]);
  await show(["other"]);
  expect(messagesCalls(core.calls)).toEqual(["messages.subscribe s", "messages.subscribe t", "messages.unsubscribe s"]);

  // A replaced store ended the core's subscriptions: the held ones start again.
  await act(async () => core.emit("store.reset", { store: {} }));
  expect(messagesCalls(core.calls).slice(3)).toEqual(["messages.subscribe t"]);
  await act(async () => root.unmount());
});

it("shows a failed subscribe and tries again until it works", async () => {
  vi.useFakeTimers();
  try {
    let failures = 2;
    const core = scriptedCore(async () => {
      if (failures-- > 0) throw new Error("the relay is unreachable");
      return { isLoaded: true, messages: [{ id: "m", kind: "user-text", createdAt: 1, text: "hi" }] };
    });
    const root = createRoot(document.createElement("div"));
    await act(async () => root.render(<CoreProvider client={core.client} initial={base}><View name="v" session="s" /></CoreProvider>));
    expect(views.v).toMatchObject({ isLoaded: false, error: "the relay is unreachable" });
    await act(async () => vi.advanceTimersByTime(retryDelay(0)));
    expect(views.v.error).toBe("the relay is unreachable");
    await act(async () => vi.advanceTimersByTime(retryDelay(1)));
    expect(views.v).toMatchObject({ isLoaded: true, error: null });
    expect(views.v.messages.map((m) => m.text)).toEqual(["hi"]);
    expect(messagesCalls(core.calls)).toEqual(["messages.subscribe s", "messages.subscribe s", "messages.subscribe s"]);
    await act(async () => root.unmount());
  } finally {
    vi.useRealTimers();
  }
});

it("starts from the newest page and brings older pages one request at a time, holding back changes beyond them", async () => {
  let listener: (text: string) => void = () => {};
  const olderCalls: unknown[] = [];
  let answerOlder: (result: unknown) => void = () => {};
  const emit = (event: string, data: unknown) => listener(JSON.stringify({ event, data }));
  const msg = (id: string, createdAt: number) => ({ id, kind: "user-text", createdAt, text: id });
  const transport: Transport = {
    ready: Promise.resolve(),
    send(text) {
      const { id, method, params } = JSON.parse(text);
      const reply = (result: unknown) => listener(JSON.stringify({ id, result }));
      if (method === "messages.subscribe")
        queueMicrotask(() => reply({ sessionId: "s", isLoaded: true, hasOlder: true, messages: [msg("m4", 4), msg("m3", 3)] }));
      else if (method === "messages.loadOlder") {
        olderCalls.push(params);
        answerOlder = reply;
      } else queueMicrotask(() => reply({}));
    },
    onMessage(l) {
      listener = l;
    },
  };
  const client = new BridgeClient(transport);
  let view: SessionMessagesView | null = null;
  let loadOlder: () => void = () => {};
  function Probe() {
    view = useSessionMessages("s");
    loadOlder = useLoadOlderMessages("s");
    return null;
  }
  const root = createRoot(document.createElement("div"));
  const initial = stateFromHello({ product: "Quorvel", version: "0", protocol: 1, host: "browser" });
  await act(async () => root.render(<CoreProvider client={client} initial={initial}><Probe /></CoreProvider>));
  expect(view!.messages.map((m) => m.id)).toEqual(["m4", "m3"]);
  expect(view!.hasOlder).toBe(true);

  // A change to a message older than every held one waits for its page; a new one shows.
  await act(async () => emit("messages.changed", { sessionId: "s", isLoaded: true, upserts: [msg("m1", 1), msg("m5", 5)] }));
  expect(view!.messages.map((m) => m.id)).toEqual(["m5", "m4", "m3"]);

  await act(async () => {
    loadOlder();
    loadOlder();  // a reader scrolling on: still one request
  });
  expect(olderCalls).toEqual([{ sessionId: "s", before: "m3" }]);
  await act(async () => answerOlder({ sessionId: "s", isLoaded: true, hasOlder: false, messages: [msg("m2", 2), msg("m1", 1)] }));
  expect(view!.messages.map((m) => m.id)).toEqual(["m5", "m4", "m3", "m2", "m1"]);
  expect(view!.hasOlder).toBe(false);
  await act(async () => loadOlder());
  expect(olderCalls).toHaveLength(1);
  await act(async () => root.unmount());
});
