// The session's state as the input's status row shows it.
import type { Session } from "../../bridge/protocol";
import { t } from "../../text";

export type SessionState = "disconnected" | "permission_required" | "thinking" | "waiting";

export interface SessionStatus {
  state: SessionState;
  text: string;
  color: string;
  isPulsing: boolean;
  isConnected: boolean;
}

const VERBS = (
  "Accomplishing Actioning Actualizing Baking Booping Brewing Calculating Cerebrating Channelling Churning Clauding " +
  "Coalescing Cogitating Computing Combobulating Concocting Conjuring Considering Contemplating Cooking Crafting Creating " +
  "Crunching Deciphering Deliberating Determining Discombobulating Divining Doing Effecting Elucidating Enchanting " +
  "Envisioning Finagling Flibbertigibbeting Forging Forming Frolicking Generating Germinating Hatching Herding Honking " +
  "Ideating Imagining Incubating Inferring Manifesting Marinating Meandering Moseying Mulling Mustering Musing Noodling " +
  "Percolating Perusing Philosophising Pontificating Pondering Processing Puttering Puzzling Reticulating Ruminating " +
  "Scheming Schlepping Shimmying Simmering Smooshing Spelunking Spinning Stewing Sussing Synthesizing Thinking Tinkering " +
  "Transmuting Unfurling Unravelling Vibing Wandering Whirring Wibbling Wizarding Working Wrangling"
).split(" ");

export const randomVerb = (random = Math.random) => VERBS[Math.floor(random() * VERBS.length)].toLowerCase();

function relativeTime(at: number, now: number): string {
  const seconds = Math.floor((now - at) / 1000);
  if (seconds < 60) return t("time.justNow");
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return t("time.minutesAgo", { count: minutes });
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return t("time.hoursAgo", { count: hours });
  const days = Math.floor(hours / 24);
  if (days < 7) return t("sessionHistory.daysAgo", { count: days });
  const date = new Date(at);
  const sameYear = date.getFullYear() === new Date(now).getFullYear();
  return date.toLocaleDateString(undefined, sameYear ? { month: "short", day: "numeric" } : { month: "short", day: "numeric", year: "numeric" });
}

export function hasPendingRequests(session: Session): boolean {
  const requests = (session.agentState as { requests?: unknown } | null)?.requests;
  return !!requests && typeof requests === "object" && Object.keys(requests).length > 0;
}

export function sessionStatus(session: Session, verb: string, now = Date.now()): SessionStatus {
  if (session.presence !== "online")
    return { state: "disconnected", text: t("status.lastSeen", { time: relativeTime(session.activeAt, now) }), color: "#999", isPulsing: false, isConnected: false };
  if (hasPendingRequests(session))
    return { state: "permission_required", text: t("status.permissionRequired"), color: "#FF9500", isPulsing: true, isConnected: true };
  if (session.thinking) return { state: "thinking", text: `${verb}…`, color: "#007AFF", isPulsing: true, isConnected: true };
  return { state: "waiting", text: t("status.online"), color: "#34C759", isPulsing: false, isConnected: true };
}

/** A session that is not live but whose agent can be started again on its machine. */
export function isRecoverable(session: Session): boolean {
  const meta = session.metadata ?? {};
  if (session.active || typeof meta.machineId !== "string" || meta.lifecycleState === "archived") return false;
  if (meta.flavor === "claude") return typeof meta.claudeSessionId === "string";
  if (meta.flavor === "codex") return typeof meta.codexSessionId === "string";
  return false;
}
