// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { expect, it } from "vitest";
import type { HelloResult } from "../bridge/protocol";
import { fakeCore, hello } from "../testing/fakeCore";
import { CoreProvider, stateFromHello, useCoreState } from "./state";

const session = (id: string, thinking: boolean) => ({ id, seq: 1, createdAt: 1, updatedAt: 1, active: true, activeAt: 1, metadata: null, metadataVersion: 0, agentState: null, agentStateVersion: 0, dataEncryptionKey: null, thinking, thinkingAt: 0, presence: "online", draft: null, permissionMode: "default" });

it("a store patch renders again only the components whose selected data changed", async () => {
  const core = fakeCore({ "server.get": () => ({ url: null }) });
  const initial = stateFromHello(hello({ store: { sessions: { a: session("a", false), b: session("b", false) } } })() as HelloResult);
  const renders: Record<string, number> = { a: 0, b: 0, theme: 0, sessions: 0 };
  function Thinking({ id }: { id: string }) {
    useCoreState((s) => s.store.sessions[id]?.thinking);
    renders[id]++;
    return null;
  }
  function Theme() {
    useCoreState((s) => s.localSettings.themePreference);
    renders.theme++;
    return null;
  }
  function AllSessions() {
    useCoreState((s) => s.store.sessions);
    renders.sessions++;
    return null;
  }
  const root = createRoot(document.createElement("div"));
  await act(async () =>
    root.render(
      <CoreProvider client={core.client} initial={initial}>
        <Thinking id="a" />
        <Thinking id="b" />
        <Theme />
        <AllSessions />
      </CoreProvider>,
    ),
  );
  const before = { ...renders };
  await act(async () => core.emit("store.changed", { sessions: { upserts: [session("b", true)] } }));
  expect(renders).toEqual({ ...before, b: before.b + 1, sessions: before.sessions + 1 });

  // An event outside the store touches no store reader.
  await act(async () => core.emit("socket.status", { status: "connected" }));
  expect(renders).toEqual({ ...before, b: before.b + 1, sessions: before.sessions + 1 });
  await act(async () => root.unmount());
});
