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

/** The desktop window, where the app holds the microphone permission itself (no browser settings to point at). */
const inDesktopWindow = () => window.__QUORVEL__?.host === "desktop";

export interface Microphone {
  press: () => Promise<void>;
  status: string;
  /** False where this web view cannot hold a realtime voice connection; pressing says so. */
  available: boolean;
}

/** The press of the microphone for `sessionId`; null while voice is off (no agent configured). */
export function useMicrophone(sessionId: string): Microphone | null {
  const { client } = useCore();
  const config = useVoiceConfig();
  const status = useVoiceStatus();
  // The stand-in of the tests needs no WebRTC.
  const available = config?.transport === "fake" || webRtcAvailable();
  const press = useCallback(async () => {
    if (status === "connecting") return;
    try {
      if (status === "connected") {
        await client.call("voice.stop", {});
        return;
      }
      if (!available) {
        Modal.alert(t("voice.unsupportedTitle"), t("voice.unsupportedMessage"));
        return;
      }
      const microphone = await requestMicrophonePermission();
      if (!microphone.granted) {
        if (microphone.noDevice) Modal.alert(t("voice.noMicrophoneTitle"), t("voice.noMicrophoneMessage"));
        else Modal.alert(t("voice.microphoneTitle"), t(inDesktopWindow() ? "voice.microphoneMessageDesktop" : "voice.microphoneMessage"));
        return;
      }
      const { outcome } = await client.call("voice.start", { sessionId });
      if (outcome === "authenticationFailed") Modal.alert(t("common.error"), t("errors.authenticationFailed"));
      else if (outcome === "unavailable") Modal.alert(t("common.error"), t("errors.voiceServiceUnavailable"));
    } catch {
      Modal.alert(t("common.error"), t("errors.voiceSessionFailed"));
    }
  }, [available, client, sessionId, status]);
  if (!config?.enabled) return null;
  return { press, status, available };
}
