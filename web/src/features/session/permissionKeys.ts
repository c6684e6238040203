// Keyboard-first permissions: which request waits longest across the account,
// which request a key press answers, and which answer each key gives.
import type { Session } from "../../bridge/protocol";
import { pendingRequests } from "./logic";

export interface WaitingRequest {
  sessionId: string;
  requestId: string;
  createdAt: number;
}

/** Every request waiting for an answer in sessions that are online, oldest first. */
export function waitingRequests(sessions: Record<string, Session>): WaitingRequest[] {
  const all: WaitingRequest[] = [];
  for (const session of Object.values(sessions)) {
    if (session.presence !== "online") continue;
    for (const r of pendingRequests(session.agentState)) all.push({ sessionId: session.id, requestId: r.id, createdAt: r.createdAt });
  }
  return all.sort((a, b) => a.createdAt - b.createdAt || a.sessionId.localeCompare(b.sessionId));
}

/** Alt+P jumps to the oldest request. */
export const JUMP_SHORTCUT_LABEL = "Alt+P";
export function isJumpShortcut(e: Pick<KeyboardEvent, "key" | "code" | "altKey" | "ctrlKey" | "metaKey" | "shiftKey">): boolean {
  return e.altKey && !e.ctrlKey && !e.metaKey && !e.shiftKey && (e.code === "KeyP" || e.key.toLowerCase() === "p");
}

export type AnswerKey = "approve" | "approveForSession" | "deny";

/** The answer of a plain letter key (no modifier); null for anything else. */
export function answerForKey(e: Pick<KeyboardEvent, "key" | "altKey" | "ctrlKey" | "metaKey" | "isComposing">): AnswerKey | null {
  if (e.altKey || e.ctrlKey || e.metaKey || e.isComposing) return null;
  switch (e.key.toLowerCase()) {
    case "a":
      return "approve";
    case "s":
      return "approveForSession";
    case "d":
      return "deny";
    default:
      return null;
  }
}

/** True while the user types: keys then belong to the field, never to a request. */
export function isTypingTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  if (target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement) return true;
  if (target instanceof HTMLInputElement) return !["button", "checkbox", "radio", "submit", "reset", "range", "color", "file"].includes(target.type);
  return false;
}

/** The footer button a key presses: by the tone the footer gives its buttons. */
export const BUTTON_FOR_ANSWER: Record<AnswerKey, string> = {
  approve: ".permission-allow",
  approveForSession: ".permission-allowAll",
  deny: ".permission-deny",
};

// The request to bring into view once its session screen shows it.
let target: string | null = null;
const listeners = new Set<() => void>();

export const permissionFocus = {
  get: () => target,
  set(requestId: string | null) {
    target = requestId;
    for (const l of [...listeners]) l();
  },
  subscribe(listener: () => void) {
    listeners.add(listener);
    return () => void listeners.delete(listener);
  },
};
