// A scripted stand-in for the voice service, chosen on the developer screen:
// it records every start and every text, connects when told to, and lets a
// test call the voice agent's tools. End-to-end tests drive it through
// `window.__quorvelVoiceFake`, which exists only while it is the chosen transport.
import type { VoiceStartOptions } from "../../bridge/protocol";
import type { VoiceCallbacks, VoiceConversation, VoiceTransport } from "./transport";

export interface FakeVoiceTransport extends VoiceTransport {
  starts: VoiceStartOptions[];
  sent: { kind: "message" | "context"; text: string }[];
  ended: number;
  /** Connects on start unless switched off. */
  autoConnect: boolean;
  connect(): void;
  disconnect(): void;
  error(message?: string): void;
  mode(mode: string): void;
  callTool(name: "messageClaudeCode" | "processPermissionRequest", parameters: unknown): Promise<string>;
}

export function createFakeTransport(): FakeVoiceTransport {
  let callbacks: VoiceCallbacks | null = null;
  const fake: FakeVoiceTransport = {
    starts: [],
    sent: [],
    ended: 0,
    autoConnect: true,
    async start(options: VoiceStartOptions, cb: VoiceCallbacks): Promise<VoiceConversation> {
      fake.starts.push(options);
      callbacks = cb;
      if (fake.autoConnect) queueMicrotask(() => fake.connect());
      return {
        end: async () => {
          fake.ended += 1;
          callbacks?.onDisconnect();
          callbacks = null;
        },
        sendTextMessage: (text) => void fake.sent.push({ kind: "message", text }),
        sendContextualUpdate: (text) => void fake.sent.push({ kind: "context", text }),
      };
    },
    connect: () => callbacks?.onConnect(),
    disconnect: () => callbacks?.onDisconnect(),
    error: (message = "fake error") => callbacks?.onError(message),
    mode: (mode) => callbacks?.onModeChange(mode),
    callTool: (name, parameters) => {
      if (!callbacks) return Promise.reject(new Error("no conversation"));
      return callbacks.tools[name](parameters);
    },
  };
  return fake;
}
