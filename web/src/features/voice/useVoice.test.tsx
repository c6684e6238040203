// @vitest-environment jsdom
// The microphone press: which dialog each failure gets, and that nothing starts
// before the web view and the microphone are known to work.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { CoreProvider, stateFromHello } from "../../core/state";
import { fakeCore, settle } from "../../testing/fakeCore";
import { Modal } from "../../ui/Modal";
import { useMicrophone, type Microphone } from "./useVoice";

let cleanup: (() => void) | null = null;
const alert = vi.spyOn(Modal, "alert").mockImplementation(() => {});
beforeEach(() => alert.mockClear());
afterEach(() => {
  cleanup?.();
  cleanup = null;
  delete window.__QUORVEL__;
  delete (window as { RTCPeerConnection?: unknown }).RTCPeerConnection;
  Object.defineProperty(navigator, "mediaDevices", { value: undefined, configurable: true });
});

type Case = {
  name: string;
  webRtc: boolean;
  capture: "granted" | "NotAllowedError" | "OverconstrainedError" | "NotFoundError";
  desktop?: boolean;
  outcome?: string;
  dialog: [string, string] | null;
  starts: boolean;
};

const cases: Case[] = [
  { name: "no WebRTC", webRtc: false, capture: "granted", dialog: ["Voice not available here", "WebRTC"], starts: false },
  { name: "refused in a browser", webRtc: true, capture: "NotAllowedError", dialog: ["Microphone Access Required", "lock icon"], starts: false },
  { name: "refused in the window", webRtc: true, capture: "NotAllowedError", desktop: true, dialog: ["Microphone Access Required", "the system allows audio input"], starts: false },
  { name: "no device (WebKit)", webRtc: true, capture: "OverconstrainedError", desktop: true, dialog: ["No Microphone Found", "Connect a microphone"], starts: false },
  { name: "no device (Chromium)", webRtc: true, capture: "NotFoundError", dialog: ["No Microphone Found", "Connect a microphone"], starts: false },
  { name: "no credentials", webRtc: true, capture: "granted", outcome: "authenticationFailed", dialog: ["Error", "Authentication failed"], starts: true },
  { name: "token call failed", webRtc: true, capture: "granted", outcome: "unavailable", dialog: ["Error", "Voice service is temporarily unavailable"], starts: true },
  { name: "started", webRtc: true, capture: "granted", outcome: "started", dialog: null, starts: true },
];

it.each(cases)("$name", async (c) => {
  if (c.webRtc) (window as { RTCPeerConnection?: unknown }).RTCPeerConnection = function () {};
  if (c.desktop) window.__QUORVEL__ = { host: "desktop", send: async () => "" };
  const getUserMedia = vi.fn(async () => {
    if (c.capture === "granted") return { getTracks: () => [] };
    throw Object.assign(new Error(c.capture), { name: c.capture });
  });
  Object.defineProperty(navigator, "mediaDevices", { value: { getUserMedia }, configurable: true });

  const core = fakeCore({
    "voice.config": () => ({ enabled: true, agentId: "a", buildAgentId: "", transport: "service" }),
    "voice.start": () => ({ outcome: c.outcome }),
  });
  let mic: Microphone | null = null;
  function Probe() {
    mic = useMicrophone("s1");
    return null;
  }
  const root = createRoot(document.createElement("div"));
  const initial = stateFromHello({ product: "Quorvel", version: "0", protocol: 1, host: "browser" } as never);
  await act(async () =>
    root.render(
      <CoreProvider client={core.client} initial={initial}>
        <Probe />
      </CoreProvider>,
    ),
  );
  cleanup = () => act(() => root.unmount());
  await settle();
  expect(mic!.available).toBe(c.webRtc);
  await act(async () => mic!.press());

  expect(core.calls.includes("voice.start")).toBe(c.starts);
  if (!c.webRtc) expect(getUserMedia).not.toHaveBeenCalled();
  if (c.dialog === null) expect(alert).not.toHaveBeenCalled();
  else {
    expect(alert).toHaveBeenCalledTimes(1);
    const [title, message] = alert.mock.calls[0];
    expect(title).toBe(c.dialog[0]);
    expect(message).toContain(c.dialog[1]);
  }
});
