// The voice assistant's status: under the headers of the phone layout's screens
// (full width, "Tap to end") and in the tablet sidebar (compact). Hidden while
// disconnected.
import { useEffect } from "react";
import { useCore } from "../../core/state";
import { t } from "../../text";
import { useWindowLayout } from "../../ui/layout/useWindowSize";
import { isVoiceActive, useVoiceMode, useVoiceStatus } from "./useVoice";
import "./voice.css";

export const MIC_PATH = "M12 3a3 3 0 0 0-3 3v6a3 3 0 0 0 6 0V6a3 3 0 0 0-3-3ZM5 11a7 7 0 0 0 14 0M12 18v3";

export function MicIcon({ size = 16 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d={MIC_PATH} />
    </svg>
  );
}

export function statusText(status: string): string {
  if (status === "connecting") return t("voice.connecting");
  if (status === "connected") return t("voice.active");
  if (status === "error") return t("voice.connectionError");
  return t("voice.assistant");
}

export function VoiceStatusBar({ variant }: { variant: "full" | "compact" }) {
  const { client } = useCore();
  const status = useVoiceStatus();
  const mode = useVoiceMode();
  const shown = status !== "disconnected";
  // Floating elements under the header keep clear of the full-width bar.
  useEffect(() => {
    if (variant !== "full" || !shown) return;
    document.documentElement.style.setProperty("--voice-bar-height", "32px");
    return () => void document.documentElement.style.removeProperty("--voice-bar-height");
  }, [variant, shown]);
  if (!shown) return null;
  const stop = () => {
    if (isVoiceActive(status)) void client.call("voice.stop", {}).catch(() => {});
  };
  return (
    <button type="button" className={`voice-bar voice-bar-${variant}`} data-status={status} data-testid={`voice-bar-${variant}`} onClick={stop}>
      <span className="voice-dot" />
      <MicIcon size={variant === "full" ? 14 : 12} />
      <span className="voice-bar-text">{statusText(status)}</span>
      {mode === "speaking" && (
        <span className="voice-bars" aria-hidden="true">
          <span />
          <span />
          <span />
        </span>
      )}
      {variant === "full" && isVoiceActive(status) && <span className="voice-bar-end">{t("voice.tapToEnd")}</span>}
    </button>
  );
}

/** The status under a screen's header; the tablet layout shows it in the sidebar instead. */
export function VoiceBarSlot() {
  const { device } = useWindowLayout();
  return device === "tablet" ? null : <VoiceStatusBar variant="full" />;
}
