// The microphone button's behaviour and the voice configuration a screen needs.
import { useCallback, useEffect, useState } from "react";
import type { VoiceConfig } from "../../bridge/protocol";
import { useCore, useCoreState } from "../../core/state";
import { t } from "../../text";
import { Modal } from "../../ui/Modal";
import { requestMicrophonePermission, webRtcAvailable } from "./transport";

export function useVoiceConfig(): VoiceConfig | null {
  const { client } = useCore();
  const [config, setConfig] = useState<VoiceConfig | null>(null);
  useEffect(() => {
    let live = true;
    client.call("voice.config", {}).then((c) => live && setConfig(c), () => {});
    const off = client.on("voice.configChanged", (c) => setConfig(c));
    return () => {
      live = false;
      off();
    };
  }, [client]);
  return config;
}

export const useVoiceStatus = () => useCoreState((s) => s.store.realtime.status);
export const useVoiceMode = () => useCoreState((s) => s.store.realtime.mode);

/** Active while a conversation runs or is being set up. */
export const isVoiceActive = (status: string) => status === "connected" || status === "connecting";

/** The press of the microphone for `sessionId`; null while voice is off (no agent configured). */
export function useMicrophone(sessionId: string): { press: () => Promise<void>; status: string } | null {
  const { client } = useCore();
  const config = useVoiceConfig();
  const status = useVoiceStatus();
  const press = useCallback(async () => {
    if (status === "connecting") return;
    try {
      if (status === "connected") {
        await client.call("voice.stop", {});
        return;
      }
      // The stand-in of the tests needs neither.
      if (config?.transport !== "fake") {
        if (!webRtcAvailable()) {
          Modal.alert(t("voice.unsupportedTitle"), t("voice.unsupportedMessage"));
          return;
        }
      }
      const microphone = await requestMicrophonePermission();
      if (!microphone.granted) {
        Modal.alert(t("voice.microphoneTitle"), t("voice.microphoneMessage"));
        return;
      }
      const { outcome } = await client.call("voice.start", { sessionId });
      if (outcome === "authenticationFailed") Modal.alert(t("common.error"), t("errors.authenticationFailed"));
      else if (outcome === "unavailable") Modal.alert(t("common.error"), t("errors.voiceServiceUnavailable"));
    } catch {
      Modal.alert(t("common.error"), t("errors.voiceSessionFailed"));
    }
  }, [client, config, sessionId, status]);
  if (!config?.enabled) return null;
  return { press, status };
}
