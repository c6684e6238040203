// What the session screens show, worked out from a session and its machine.
// Pure functions over the store's records, so the screens and the tests share them.
import type { Machine, Session } from "../../bridge/protocol";
import { t } from "../../text";

export type Metadata = Record<string, unknown>;

const str = (v: unknown): string | null => (typeof v === "string" ? v : null);
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

export const metadataOf = (session: Pick<Session, "metadata">): Metadata => (isObject(session.metadata) ? session.metadata : {});

/** The pending permission requests of an agent state, oldest first. */
export function pendingRequests(agentState: unknown): { id: string; tool: string; createdAt: number }[] {
  const requests = isObject(agentState) && isObject(agentState.requests) ? agentState.requests : {};
  return Object.entries(requests)
    .map(([id, r]) => ({
      id,
      tool: isObject(r) ? (str(r.tool) ?? "") : "",
      createdAt: isObject(r) && typeof r.createdAt === "number" ? r.createdAt : 0,
    }))
    .sort((a, b) => a.createdAt - b.createdAt);
}

export type SessionState = "disconnected" | "permission_required" | "thinking" | "waiting";

export interface SessionStatus {
  state: SessionState;
  isConnected: boolean;
  color: string;
  pulsing: boolean;
  shouldShowStatus: boolean;
}

export function sessionStatus(session: Pick<Session, "presence" | "agentState" | "thinking">): SessionStatus {
  if (session.presence !== "online")
    return { state: "disconnected", isConnected: false, color: "#999", pulsing: false, shouldShowStatus: true };
  if (pendingRequests(session.agentState).length > 0)
    return { state: "permission_required", isConnected: true, color: "#FF9500", pulsing: true, shouldShowStatus: true };
  if (session.thinking) return { state: "thinking", isConnected: true, color: "#007AFF", pulsing: true, shouldShowStatus: true };
  return { state: "waiting", isConnected: true, color: "#34C759", pulsing: false, shouldShowStatus: false };
}

export const THINKING_VERBS = (
  "Accomplishing Actioning Actualizing Baking Booping Brewing Calculating Cerebrating Channelling Churning Clauding " +
  "Coalescing Cogitating Computing Combobulating Concocting Conjuring Considering Contemplating Cooking Crafting Creating " +
  "Crunching Deciphering Deliberating Determining Discombobulating Divining Doing Effecting Elucidating Enchanting " +
  "Envisioning Finagling Flibbertigibbeting Forging Forming Frolicking Generating Germinating Hatching Herding Honking " +
  "Ideating Imagining Incubating Inferring Manifesting Marinating Meandering Moseying Mulling Mustering Musing Noodling " +
  "Percolating Perusing Philosophising Pontificating Pondering Processing Puttering Puzzling Reticulating Ruminating " +
  "Scheming Schlepping Shimmying Simmering Smooshing Spelunking Spinning Stewing Sussing Synthesizing Thinking Tinkering " +
  "Transmuting Unfurling Unravelling Vibing Wandering Whirring Wibbling Wizarding Working Wrangling"
).split(" ");

/** "just now", minutes, hours, days; past a week (with `dates`) the abbreviated date. Counts round down. */
export function relativeTime(at: number, now: number, dates = true): string {
  const seconds = Math.floor((now - at) / 1000);
  if (seconds < 60) return t("time.justNow");
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return t("time.minutesAgo", { count: minutes });
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return t("time.hoursAgo", { count: hours });
  const days = Math.floor(hours / 24);
  if (days < 7 || !dates) return t("sessionHistory.daysAgo", { count: days });
  const date = new Date(at);
  const sameYear = date.getFullYear() === new Date(now).getFullYear();
  return date.toLocaleDateString(undefined, sameYear ? { month: "short", day: "numeric" } : { month: "short", day: "numeric", year: "numeric" });
}

export function statusText(session: Session, status: SessionStatus, verb: string, now: number): string {
  switch (status.state) {
    case "disconnected":
      return t("status.lastSeen", { time: relativeTime(session.activeAt, now) });
    case "permission_required":
      return t("status.permissionRequired");
    case "thinking":
      return `${verb.toLowerCase()}…`;
    default:
      return t("status.online");
  }
}

export function sessionName(session: Pick<Session, "metadata">): string {
  const meta = metadataOf(session);
  const summary = isObject(meta.summary) ? str(meta.summary.text) : null;
  if (summary) return summary;
  const last = (str(meta.path) ?? "").split("/").filter(Boolean).pop();
  return last ?? t("status.unknown");
}

export function formatPathRelativeToHome(path: string, home: string | null | undefined): string {
  if (!home) return path;
  const base = home.endsWith("/") ? home.slice(0, -1) : home;
  if (!path.startsWith(base)) return path;
  const rest = path.slice(base.length);
  if (!rest) return "~";
  return rest.startsWith("/") ? `~${rest}` : `~/${rest}`;
}

export const sessionPath = (meta: Metadata) => {
  const path = str(meta.path);
  return path ? formatPathRelativeToHome(path, str(meta.homeDir)) : null;
};

export function sessionAvatarId(session: Pick<Session, "id" | "metadata">): string {
  const meta = metadataOf(session);
  const machine = str(meta.machineId);
  const path = str(meta.path);
  return machine && path ? `${machine}:${path}` : session.id;
}

export function resumeProvider(session: Pick<Session, "metadata">): { flavor: "claude" | "codex"; providerSessionId: string } | null {
  const meta = metadataOf(session);
  if (!str(meta.machineId) || meta.lifecycleState === "archived") return null;
  const claude = str(meta.claudeSessionId);
  const codex = str(meta.codexSessionId);
  if (meta.flavor === "claude" && claude) return { flavor: "claude", providerSessionId: claude };
  if (meta.flavor === "codex" && codex) return { flavor: "codex", providerSessionId: codex };
  return null;
}

export const isSessionRecoverable = (session: Pick<Session, "active" | "metadata">) => !session.active && resumeProvider(session) !== null;

export const MINIMUM_CLI_VERSION = "0.10.0";

/**
 * Compares two versions part by part after dropping any "-suffix"; a part that
 * is not a plain number makes the version unreadable (null), so an odd version
 * string can never claim that a CLI is outdated.
 */
export function compareVersions(a: string, b: string): number | null {
  const parts = (v: string) => v.split("-")[0].split(".").map((p) => (/^\d+$/.test(p) ? Number(p) : NaN));
  const x = parts(a);
  const y = parts(b);
  if (x.some(Number.isNaN) || y.some(Number.isNaN)) return null;
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    const d = (x[i] ?? 0) - (y[i] ?? 0);
    if (d !== 0) return Math.sign(d);
  }
  return 0;
}

export function isCliOutdated(version: unknown): boolean {
  if (typeof version !== "string" || !version) return false;
  const c = compareVersions(version, MINIMUM_CLI_VERSION);
  return c !== null && c < 0;
}

/** Whether the session screen shows the update pill: outdated and not acknowledged for this machine at this version. */
export function showCliPill(meta: Metadata, acknowledged: Record<string, string> | undefined): boolean {
  const version = meta.version;
  if (!isCliOutdated(version)) return false;
  const machine = str(meta.machineId);
  return !(machine && acknowledged?.[machine] === version);
}

export type OsIcon = "laptop" | "desktop" | "terminal" | "chip";

export function osIcon(os: unknown): OsIcon {
  const v = typeof os === "string" ? os.toLowerCase() : "";
  if (v.includes("darwin") || v.includes("mac")) return "laptop";
  if (v.includes("win")) return "desktop";
  if (v.includes("linux")) return "terminal";
  return "chip";
}

export function eventText(event: unknown): string {
  if (!isObject(event)) return t("message.unknownEvent");
  switch (event.type) {
    case "switch":
      return t("message.switchedToMode", { mode: String(event.mode ?? "") });
    case "message":
      return String(event.message ?? "");
    case "limit-reached": {
      const at = typeof event.endsAt === "number" ? new Date(event.endsAt * 1000) : null;
      if (!at || Number.isNaN(at.getTime())) return t("message.usageLimitUntil", { time: t("message.unknownTime") });
      const time = at.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });
      return t("message.usageLimitUntil", { time });
    }
    default:
      return t("message.unknownEvent");
  }
}

export const shortId = (id: string) => (id.length > 16 ? `${id.slice(0, 8)}...${id.slice(-8)}` : id);

const PLATFORMS: Record<string, string> = {
  darwin: "macOS",
  win32: "Windows",
  linux: "Linux",
  android: "Android",
  ios: "iOS",
  aix: "AIX",
  freebsd: "FreeBSD",
  openbsd: "OpenBSD",
  sunos: "SunOS",
};
export const formatOSPlatform = (os: string) => PLATFORMS[os.toLowerCase()] ?? os;

export function aiProvider(flavor: unknown): string {
  const f = typeof flavor === "string" && flavor ? flavor : "claude";
  if (f === "claude") return "Claude";
  if (f === "gpt" || f === "openai") return "Codex";
  if (f === "gemini") return "Gemini";
  return f;
}

export function sandboxText(sandbox: unknown, home: string | null): string {
  if (sandbox === undefined || sandbox === null) return t("sessionScreen.disabled");
  if (typeof sandbox === "string") return sandbox;
  if (!isObject(sandbox)) return String(sandbox);
  if (sandbox.enabled === false) return t("sessionScreen.disabled");
  const parts = [t("sessionScreen.enabled")];
  if (typeof sandbox.sessionIsolation === "string") parts.push(`isolation=${sandbox.sessionIsolation}`);
  if (typeof sandbox.networkMode === "string") parts.push(`network=${sandbox.networkMode}`);
  if (typeof sandbox.workspaceRoot === "string") parts.push(`workspace=${formatPathRelativeToHome(sandbox.workspaceRoot, home)}`);
  return parts.join(" | ");
}

export function skipPermissionsText(meta: Metadata, permissionMode: unknown): string {
  if (typeof meta.dangerouslySkipPermissions === "boolean")
    return meta.dangerouslySkipPermissions ? t("sessionScreen.enabled") : t("sessionScreen.disabled");
  if (permissionMode === "bypassPermissions" || permissionMode === "yolo") return t("sessionScreen.enabled");
  const flavor = typeof meta.flavor === "string" && meta.flavor ? meta.flavor : "claude";
  if (flavor === "claude" && isObject(meta.sandbox) && meta.sandbox.enabled === true) return t("sessionScreen.enabled");
  return t("sessionScreen.unknown");
}

/** The session's machine from the store, when it is known. */
export const machineOf = (session: Session, machines: Record<string, Machine>): Machine | null => {
  const id = str(metadataOf(session).machineId);
  return id ? (machines[id] ?? null) : null;
};
