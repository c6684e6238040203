// The voice service's client library behind the transport seam. It is loaded
// with import() only when a voice session starts, so pages that never talk pay
// nothing for it.
import type { VoiceStartOptions } from "../../bridge/protocol";
import type { VoiceCallbacks, VoiceConversation, VoiceTransport } from "./transport";

type ClientModule = typeof import("@elevenlabs/client");
type SessionOptions = Parameters<ClientModule["Conversation"]["startSession"]>[0];

/** The library's start options for the core's: WebRTC, the two dynamic variables, the language, token or agent. */
export function sessionOptions(options: VoiceStartOptions, callbacks: VoiceCallbacks): SessionOptions {
  const common = {
    dynamicVariables: { sessionId: options.sessionId, initialConversationContext: options.initialContext ?? "" },
    overrides: { agent: { language: (options.language ?? undefined) as never } },
    clientTools: callbacks.tools,
    onConnect: () => callbacks.onConnect(),
    onDisconnect: () => callbacks.onDisconnect(),
    onError: (message: string) => callbacks.onError(message),
    onModeChange: ({ mode }: { mode: string }) => callbacks.onModeChange(mode),
  };
  if (options.conversationToken) return { ...common, connectionType: "webrtc", conversationToken: options.conversationToken };
  if (options.agentId) return { ...common, connectionType: "webrtc", agentId: options.agentId };
  throw new Error("Neither token nor agentId provided");
}

export function serviceTransport(load: () => Promise<ClientModule> = () => import("@elevenlabs/client")): VoiceTransport {
  return {
    async start(options: VoiceStartOptions, callbacks: VoiceCallbacks): Promise<VoiceConversation> {
      const settings = sessionOptions(options, callbacks);
      const { Conversation } = await load();
      const conversation = await Conversation.startSession(settings);
      return {
        end: () => conversation.endSession(),
        sendTextMessage: (text) => conversation.sendUserMessage(text),
        sendContextualUpdate: (text) => conversation.sendContextualUpdate(text),
      };
    },
  };
}
