// How the input shows permission modes, models and the context left; pure.
import type { ModeOption } from "../../bridge/protocol";
import { textFromData } from "../../text";

export type { ModeOption };

/** Agents name some modes twice over ("build, build"); they are shown once. */
export function hackMode(key: string, name: string): string {
  const lower = name.trim().toLowerCase();
  if (lower === "build, build" || (key === "build" && name === "build")) return "Build";
  if (lower === "plan/plan" || (key === "plan" && name === "plan")) return "Plan";
  return name;
}

export function isSandboxed(metadata: Record<string, unknown> | null | undefined): boolean {
  const sandbox = metadata?.sandbox;
  if (!sandbox) return false;
  if (typeof sandbox === "object" && !Array.isArray(sandbox) && "enabled" in sandbox) return !!(sandbox as { enabled?: unknown }).enabled;
  return true;
}

const UNGUARDED = new Set(["bypassPermissions", "yolo"]);

export function optionName(option: ModeOption): string {
  return option.nameKey ? textFromData(option.nameKey) : option.name;
}

/** A mode's shown name: translated, de-doubled, and marked when the sandbox guards it. */
export function modeLabel(option: ModeOption, sandboxed: boolean, sandboxedSuffix: string): string {
  const name = hackMode(option.key, optionName(option));
  return sandboxed && UNGUARDED.has(option.key) ? name + sandboxedSuffix : name;
}

const MODE_COLORS: Record<string, string> = {
  acceptEdits: "var(--colors-permission-accept-edits)",
  bypassPermissions: "var(--colors-permission-bypass)",
  plan: "var(--colors-permission-plan)",
  "read-only": "var(--colors-permission-read-only)",
  "safe-yolo": "var(--colors-permission-safe-yolo)",
  yolo: "var(--colors-permission-yolo)",
};

/** The current mode's colour; a sandboxed session draws it in one colour whatever the mode. */
export function modeColor(key: string, sandboxed: boolean): string {
  if (sandboxed) return "#4169E1";
  return MODE_COLORS[key] ?? "var(--colors-text-secondary)";
}

/** Shift+Tab: the mode after the current one, wrapping; the first when the current one is unknown. */
export function nextModeKey(modes: readonly ModeOption[], current: string | null): string | null {
  if (modes.length === 0) return null;
  const at = modes.findIndex((m) => m.key === current);
  return modes[at < 0 ? 0 : (at + 1) % modes.length].key;
}

export const CONTEXT_WINDOW = 190_000;

/** The "% left" note: null when there is nothing to say. */
export function contextWarning(contextSize: number | undefined, alwaysShow: boolean): { percent: number; level: "critical" | "warning" } | null {
  if (!contextSize) return null;
  const used = (contextSize / CONTEXT_WINDOW) * 100;
  const remaining = Math.max(0, Math.min(100, 100 - used));
  const percent = Math.round(remaining);
  if (remaining <= 5) return { percent, level: "critical" };
  if (remaining <= 10 || alwaysShow) return { percent, level: "warning" };
  return null;
}

/** The settings panel's heading names the agent whose modes it lists. */
export function permissionTitleKey(agent: string | undefined) {
  if (agent === "codex") return "agentInput.codexPermissionMode.title" as const;
  if (agent === "gemini") return "agentInput.geminiPermissionMode.title" as const;
  return "agentInput.permissionMode.title" as const;
}
