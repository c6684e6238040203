// What a voice conversation looks like to the page: the core sends start, end
// and texts; the transport reports connect, disconnect, errors and the
// speaking mode, and calls the voice agent's tools. The real one wraps the
// voice service's client library; the fake one is scripted by tests.
import type { VoiceStartOptions } from "../../bridge/protocol";

export interface VoiceCallbacks {
  onConnect(): void;
  onDisconnect(): void;
  onError(message: string): void;
  onModeChange(mode: string): void;
  /** The voice agent's client tools, answered by the core. */
  tools: Record<"messageClaudeCode" | "processPermissionRequest", (parameters: unknown) => Promise<string>>;
}

export interface VoiceConversation {
  end(): Promise<void>;
  sendTextMessage(text: string): void;
  sendContextualUpdate(text: string): void;
}

export interface VoiceTransport {
  /** Opens the microphone and connects; rejects when either fails. */
  start(options: VoiceStartOptions, callbacks: VoiceCallbacks): Promise<VoiceConversation>;
}

/** Realtime voice needs WebRTC and a microphone API; some web views have neither. */
export function webRtcAvailable(w: { RTCPeerConnection?: unknown; navigator?: Navigator } = window): boolean {
  return typeof w.RTCPeerConnection === "function" && typeof w.navigator?.mediaDevices?.getUserMedia === "function";
}

/** `noDevice`: nothing to capture from, which no permission setting mends. */
export type MicrophoneAnswer = { granted: true } | { granted: false; canAskAgain: boolean; noDevice?: true };

/** Opens an audio capture and closes it at once, so the user is asked before anything connects. */
export async function requestMicrophonePermission(media: MediaDevices | undefined = navigator.mediaDevices): Promise<MicrophoneAnswer> {
  try {
    if (!media?.getUserMedia) return { granted: false, canAskAgain: false };
    const stream = await media.getUserMedia({ audio: true });
    for (const track of stream.getTracks()) track.stop();
    return { granted: true };
  } catch (e) {
    const name = e instanceof Error ? e.name : "";
    if (name === "NotFoundError" || name === "OverconstrainedError") return { granted: false, canAskAgain: true, noDevice: true };
    return { granted: false, canAskAgain: name !== "NotAllowedError" };
  }
}
