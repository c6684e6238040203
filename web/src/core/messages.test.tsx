// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { expect, it } from "vitest";
import { BridgeClient, type Transport } from "../bridge/client";
import { CoreProvider, stateFromHello, useSessionMessages } from "./state";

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
