// Which answers a permission footer offers and which one an answered
// permission shows as chosen.
import type { PlainTextKey } from "../../text";
import { isRecord, type SessionMetadata, type ToolPermission } from "./types";

export type PermissionForm = "claude" | "codex";

export type PermissionButtonId = "yes" | "allowAllEdits" | "forTool" | "no" | "forSession" | "stop";

export interface PermissionButton {
  id: PermissionButtonId;
  textKey: PlainTextKey;
  tone: "allow" | "allowAll" | "deny";
  method: "session.allow" | "session.deny";
  params: { mode?: string; allowTools?: string[]; decision?: "approved" | "approved_for_session" | "abort" };
}

const EDIT_TOOLS = new Set(["Edit", "MultiEdit", "Write", "NotebookEdit", "exit_plan_mode", "ExitPlanMode"]);

export function permissionForm(toolName: string, metadata: SessionMetadata | null | undefined): PermissionForm {
  return metadata?.flavor === "codex" || toolName.startsWith("Codex") ? "codex" : "claude";
}

/** The allowed-tools entry that "don't ask again" sends: a Bash call is allowed by its command. */
export function toolAllowEntry(toolName: string, input: unknown): string {
  if (toolName === "Bash" && isRecord(input) && typeof input.command === "string") return `Bash(${input.command})`;
  return toolName;
}

export function permissionButtons(form: PermissionForm, toolName: string, input: unknown): PermissionButton[] {
  if (form === "codex") {
    return [
      { id: "yes", textKey: "common.yes", tone: "allow", method: "session.allow", params: { decision: "approved" } },
      { id: "forSession", textKey: "codex.permissions.yesForSession", tone: "allowAll", method: "session.allow", params: { decision: "approved_for_session" } },
      { id: "stop", textKey: "codex.permissions.stopAndExplain", tone: "deny", method: "session.deny", params: { decision: "abort" } },
    ];
  }
  const buttons: PermissionButton[] = [{ id: "yes", textKey: "common.yes", tone: "allow", method: "session.allow", params: {} }];
  if (EDIT_TOOLS.has(toolName)) {
    buttons.push({ id: "allowAllEdits", textKey: "claude.permissions.yesAllowAllEdits", tone: "allowAll", method: "session.allow", params: { mode: "acceptEdits" } });
  } else if (toolName) {
    buttons.push({ id: "forTool", textKey: "claude.permissions.yesForTool", tone: "allowAll", method: "session.allow", params: { allowTools: [toolAllowEntry(toolName, input)] } });
  }
  buttons.push({ id: "no", textKey: "claude.permissions.noTellClaude", tone: "deny", method: "session.deny", params: {} });
  return buttons;
}

/** The answer an answered permission shows as given, or null (pending, canceled, or not recognisable). */
export function chosenButton(form: PermissionForm, permission: ToolPermission, toolName: string, input: unknown): PermissionButtonId | null {
  const { status, decision, mode } = permission;
  if (form === "codex") {
    if (status === "approved") return decision === "approved_for_session" ? "forSession" : "yes";
    if (status === "denied" && decision === "abort") return "stop";
    return null;
  }
  if (status === "denied") return "no";
  if (status !== "approved") return null;
  if (mode === "acceptEdits") return "allowAllEdits";
  if (permission.allowedTools?.includes(toolAllowEntry(toolName, input))) return "forTool";
  return "yes";
}

/** Buttons drawn faded once an answer is known. */
export function isDimmed(form: PermissionForm, button: PermissionButtonId, chosen: PermissionButtonId | null): boolean {
  if (chosen === null || chosen === button) return false;
  if (form === "codex") return true;
  const approvals: PermissionButtonId[] = ["yes", "allowAllEdits", "forTool"];
  // a chosen approval fades the other approvals and "No"; "No" fades every approval
  return chosen === "no" ? approvals.includes(button) : true;
}
