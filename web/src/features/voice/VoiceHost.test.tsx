// @vitest-environment jsdom
// The page side of a voice conversation with the scripted transport: the core's
// commands reach the transport, its events and tool calls reach the core, and
// nothing of an ended conversation is reported afterwards.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, expect, it } from "vitest";
import { CoreProvider, stateFromHello } from "../../core/state";
import { fakeCore, settle } from "../../testing/fakeCore";
import { VoiceHost } from "./VoiceHost";

let cleanup: (() => void) | null = null;
afterEach(() => {
  cleanup?.();
  cleanup = null;
  delete window.__quorvelVoiceFake;
});

async function mount() {
  const core = fakeCore({
    "voice.report": () => ({}),
    "voice.tool": (p: { name: string }) => ({ result: p.name === "processPermissionRequest" ? "done" : "sent" }),
  });
  const container = document.createElement("div");
  const root = createRoot(container);
  const initial = stateFromHello({ product: "Quorvel", version: "0", protocol: 1, host: "browser" } as never);
  await act(async () =>
    root.render(
      <CoreProvider client={core.client} initial={initial}>
        <VoiceHost />
      </CoreProvider>,
    ),
  );
  cleanup = () => act(() => root.unmount());
  return core;
}

const options = { sessionId: "s1", initialContext: "ctx", agentId: "a", language: null };

it("carries the core's commands to the transport and reports back", async () => {
  const core = await mount();
  expect(core.calls.filter((m) => m.startsWith("voice."))).toEqual([]); // nothing asked at start-up
  core.emit("voice.command", { op: "start", options, transport: "fake" });
  await settle();
  const fake = window.__quorvelVoiceFake!;
  expect(fake.starts).toEqual([options]);
  expect(core.params["voice.report"]).toEqual([{ event: "connected" }]);

  core.emit("voice.command", { op: "sendText", text: "a request" });
  core.emit("voice.command", { op: "sendContext", text: "new messages" });
  fake.mode("speaking");
  await settle();
  expect(fake.sent).toEqual([
    { kind: "message", text: "a request" },
    { kind: "context", text: "new messages" },
  ]);
  expect(core.params["voice.report"]).toContainEqual({ event: "mode", mode: "speaking" });

  let answer = "";
  await act(async () => void (answer = await fake.callTool("processPermissionRequest", { decision: "allow" })));
  expect(answer).toBe("done");
  expect(core.params["voice.tool"]).toEqual([{ name: "processPermissionRequest", parameters: { decision: "allow" } }]);

  const reports = core.params["voice.report"]!.length;
  core.emit("voice.command", { op: "end" });
  await settle();
  expect(fake.ended).toBe(1);
  // The core ended it; its own disconnect is not news.
  expect(core.params["voice.report"]!.length).toBe(reports);
  core.emit("voice.command", { op: "sendText", text: "too late" });
  await settle();
  expect(fake.sent.length).toBe(2);
});

it("reports a start that fails", async () => {
  const core = await mount();
  core.emit("voice.command", { op: "start", options: { sessionId: "s1", initialContext: "", language: null }, transport: "service" });
  await settle(20);
  expect(core.params["voice.report"]).toEqual([{ event: "startFailed" }]);
});
