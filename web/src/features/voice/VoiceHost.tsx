// Hosts the voice conversation for the core: mounted once at the app's root, it
// carries out `voice.command` with the chosen transport and reports back. The
// core sends commands only to the page that started the conversation.
import { useEffect } from "react";
import type { VoiceConfig } from "../../bridge/protocol";
import { useCore } from "../../core/state";
import { createFakeTransport, type FakeVoiceTransport } from "./fakeTransport";
import { serviceTransport } from "./serviceTransport";
import type { VoiceCallbacks, VoiceConversation, VoiceTransport } from "./transport";

declare global {
  interface Window {
    __quorvelVoiceFake?: FakeVoiceTransport;
  }
}

export function VoiceHost() {
  const { client } = useCore();
  useEffect(() => {
    let transport: VoiceTransport = serviceTransport();
    let conversation: VoiceConversation | null = null;
    let generation = 0;
    let disposed = false;

    const choose = (kind: VoiceConfig["transport"]) => {
      if (kind === "fake") {
        const fake = window.__quorvelVoiceFake ?? createFakeTransport();
        window.__quorvelVoiceFake = fake;
        transport = fake;
      } else {
        delete window.__quorvelVoiceFake;
        transport = serviceTransport();
      }
    };
    const report = (event: "connected" | "disconnected" | "error" | "startFailed" | "mode", mode?: string) =>
      void client.call("voice.report", mode === undefined ? { event } : { event, mode }).catch(() => {});
    const callbacks = (gen: number): VoiceCallbacks => {
      const live = () => gen === generation && !disposed;
      return {
        onConnect: () => live() && report("connected"),
        onDisconnect: () => live() && report("disconnected"),
        onError: () => live() && report("error"),
        onModeChange: (mode) => live() && report("mode", mode),
        tools: {
          messageClaudeCode: (parameters) => callTool("messageClaudeCode", parameters),
          processPermissionRequest: (parameters) => callTool("processPermissionRequest", parameters),
        },
      };
    };
    const callTool = async (name: string, parameters: unknown) => {
      try {
        return (await client.call("voice.tool", { name, parameters: parameters ?? null })).result;
      } catch {
        return "error (no active session)";
      }
    };

    const offCommand = client.on("voice.command", (command) => {
      if (command.op === "start" && command.options) {
        choose(command.transport ?? "service");
        const gen = ++generation;
        const previous = conversation;
        conversation = null;
        void previous?.end().catch(() => {});
        transport.start(command.options, callbacks(gen)).then(
          (started) => {
            if (gen === generation && !disposed) conversation = started;
            else void started.end().catch(() => {});
          },
          () => {
            if (gen === generation && !disposed) report("startFailed");
          },
        );
      } else if (command.op === "end") {
        generation += 1;
        const ending = conversation;
        conversation = null;
        void ending?.end().catch(() => {});
      } else if (command.op === "sendText") {
        conversation?.sendTextMessage(command.text ?? "");
      } else if (command.op === "sendContext") {
        conversation?.sendContextualUpdate(command.text ?? "");
      }
    });
    return () => {
      disposed = true;
      offCommand();
      void conversation?.end().catch(() => {});
    };
  }, [client]);
  return null;
}
