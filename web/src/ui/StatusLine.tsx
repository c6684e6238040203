import { t } from "../text";
import type { SocketStatus } from "../core/state";
import "./StatusLine.css";

const COLORS: Record<SocketStatus, string> = {
  connected: "var(--colors-status-connected)",
  connecting: "var(--colors-status-connecting)",
  disconnected: "var(--colors-status-disconnected)",
  error: "var(--colors-status-error)",
};

/**
 * A 6-point dot and the realtime channel's state; the dot pulses while connecting.
 * A relay that cannot be reached reads as offline: what is shown comes from this
 * device until it answers again.
 */
export function StatusLine({ status: raw }: { status: string }) {
  if (!(raw in COLORS)) return null;
  const status = raw as SocketStatus;
  const color = COLORS[status];
  return (
    <span className="status-line" data-testid="status-line" data-status={status} style={{ color }}>
      <span className={`status-dot ${status === "connecting" ? "pulsing" : ""}`} style={{ backgroundColor: color }} />
      {status === "error" ? t("status.offline") : t(`status.${status}`)}
    </span>
  );
}
