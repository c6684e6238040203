// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { expect, it } from "vitest";
import type { HelloResult } from "../bridge/protocol";
import { fakeCore, hello } from "../testing/fakeCore";
import { CoreProvider, EarlyEvents, stateFromHello, useCoreState } from "./state";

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

it("events between the hello reply and the provider's listeners are applied, in order", async () => {
  const core = fakeCore({ "server.get": () => ({ url: null }) });
  const initial = stateFromHello(hello({ auth: { status: "signedOut", error: null }, store: { isDataReady: false } })() as HelloResult);
  // A sign-in that finishes while the page is still starting up.
  const early = new EarlyEvents(core.client);
  core.emit("auth.changed", { status: "signedIn", error: null });
  core.emit("store.reset", { store: { sessions: {}, isDataReady: false } });
  core.emit("store.changed", { sessions: { upserts: [session("a", false)] }, isDataReady: true });
  let seen: { auth: string; ready: boolean; ids: string[] } | null = null;
  function Probe() {
    const auth = useCoreState((s) => s.auth.status);
    const ready = useCoreState((s) => s.store.isDataReady);
    const sessions = useCoreState((s) => s.store.sessions);
    seen = { auth, ready, ids: Object.keys(sessions) };
    return null;
  }
  const root = createRoot(document.createElement("div"));
  await act(async () =>
    root.render(
      <CoreProvider client={core.client} initial={initial} early={early}>
        <Probe />
      </CoreProvider>,
    ),
  );
  expect(seen).toEqual({ auth: "signedIn", ready: true, ids: ["a"] });
  // Recording has stopped: later events reach the state once, through the provider.
  await act(async () => core.emit("store.changed", { sessions: { upserts: [session("b", false)] } }));
  expect(seen!.ids.sort()).toEqual(["a", "b"]);
  await act(async () => root.unmount());
});
