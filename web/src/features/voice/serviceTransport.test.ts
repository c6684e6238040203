// The adapter against the client library's surface, with the library mocked:
// the start options it builds, that the library loads only on a start, and
// that the conversation's operations reach the library's methods.
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { VoiceCallbacks } from "./transport";

const conversation = { endSession: vi.fn(async () => {}), sendUserMessage: vi.fn(), sendContextualUpdate: vi.fn() };
const startSession = vi.fn(async (_options: unknown) => conversation);
vi.mock("@elevenlabs/client", () => {
  return { Conversation: { startSession } };
});

const { serviceTransport, sessionOptions } = await import("./serviceTransport");

function callbacks(): VoiceCallbacks {
  return {
    onConnect: vi.fn(),
    onDisconnect: vi.fn(),
    onError: vi.fn(),
    onModeChange: vi.fn(),
    tools: { messageClaudeCode: vi.fn(async () => "sent"), processPermissionRequest: vi.fn(async () => "done") },
  };
}

describe("voice service adapter", () => {
  beforeEach(() => vi.clearAllMocks());

  it.each([
    [{ conversationToken: "tok", agentId: "agent-srv", language: "pt-br" }, { conversationToken: "tok" }, "pt-br"],
    [{ agentId: "agent-1", language: null }, { agentId: "agent-1" }, undefined],
  ])("maps %o", (given, identity, language) => {
    const cb = callbacks();
    const options = sessionOptions({ sessionId: "s1", initialContext: "ctx", ...given }, cb) as unknown as Record<string, unknown>;
    expect(options).toMatchObject({
      connectionType: "webrtc",
      dynamicVariables: { sessionId: "s1", initialConversationContext: "ctx" },
      overrides: { agent: { language } },
      clientTools: cb.tools,
      ...identity,
    });
    // A token connection names no agent, and the other way round.
    if ("conversationToken" in identity) expect(options.agentId).toBeUndefined();
    else expect(options.conversationToken).toBeUndefined();
  });

  it("refuses a start without token or agent", () => {
    expect(() => sessionOptions({ sessionId: "s1", initialContext: "", language: null }, callbacks())).toThrow("Neither token nor agentId provided");
  });

  it("loads the library on the first start only and forwards every call and callback", async () => {
    const load = vi.fn(() => import("@elevenlabs/client"));
    const transport = serviceTransport(load as never);
    expect(load).not.toHaveBeenCalled();
    const cb = callbacks();
    const started = await transport.start({ sessionId: "s1", initialContext: "ctx", agentId: "a", language: null }, cb);
    expect(load).toHaveBeenCalledTimes(1);
    const options = startSession.mock.calls[0]![0] as Record<string, (...a: unknown[]) => void>;
    options.onConnect!({ conversationId: "c" });
    options.onModeChange!({ mode: "speaking" });
    options.onError!("boom");
    options.onDisconnect!({ reason: "user" });
    expect(cb.onConnect).toHaveBeenCalled();
    expect(cb.onModeChange).toHaveBeenCalledWith("speaking");
    expect(cb.onError).toHaveBeenCalledWith("boom");
    expect(cb.onDisconnect).toHaveBeenCalled();

    started.sendTextMessage("hello");
    started.sendContextualUpdate("context");
    await started.end();
    expect(conversation.sendUserMessage).toHaveBeenCalledWith("hello");
    expect(conversation.sendContextualUpdate).toHaveBeenCalledWith("context");
    expect(conversation.endSession).toHaveBeenCalled();
  });

  it("rejects when the library cannot start (microphone or service)", async () => {
    startSession.mockRejectedValueOnce(new Error("Permission denied"));
    await expect(serviceTransport().start({ sessionId: "s1", initialContext: "", agentId: "a", language: null }, callbacks())).rejects.toThrow("Permission denied");
  });
});

describe("microphone and WebRTC checks", () => {
  it("closes the capture at once and tells a definite refusal apart", async () => {
    const { requestMicrophonePermission, webRtcAvailable } = await import("./transport");
    const stop = vi.fn();
    const granted = { getUserMedia: vi.fn(async () => ({ getTracks: () => [{ stop }] })) } as unknown as MediaDevices;
    expect(await requestMicrophonePermission(granted)).toEqual({ granted: true });
    expect(stop).toHaveBeenCalled();
    const denied = { getUserMedia: vi.fn(async () => Promise.reject(Object.assign(new Error("no"), { name: "NotAllowedError" }))) } as unknown as MediaDevices;
    expect(await requestMicrophonePermission(denied)).toEqual({ granted: false, canAskAgain: false });
    const busy = { getUserMedia: vi.fn(async () => Promise.reject(Object.assign(new Error("busy"), { name: "NotReadableError" }))) } as unknown as MediaDevices;
    expect(await requestMicrophonePermission(busy)).toEqual({ granted: false, canAskAgain: true });
    // No device to capture from (Chromium says NotFound, WebKit Overconstrained): no permission mends that.
    for (const name of ["NotFoundError", "OverconstrainedError"]) {
      const none = { getUserMedia: vi.fn(async () => Promise.reject(Object.assign(new Error("none"), { name }))) } as unknown as MediaDevices;
      expect(await requestMicrophonePermission(none)).toEqual({ granted: false, canAskAgain: true, noDevice: true });
    }
    expect(await requestMicrophonePermission(busy)).not.toHaveProperty("noDevice");
    expect(await requestMicrophonePermission({} as MediaDevices)).toEqual({ granted: false, canAskAgain: false });

    expect(webRtcAvailable({ RTCPeerConnection: function () {}, navigator: { mediaDevices: granted } as Navigator })).toBe(true);
    expect(webRtcAvailable({ navigator: { mediaDevices: granted } as Navigator })).toBe(false);
  });
});
