// The tool call as the core publishes it inside a "tool-call" message.

export type ToolState = "running" | "completed" | "error";
export type PermissionStatus = "pending" | "approved" | "denied" | "canceled";
export type PermissionDecision = "approved" | "approved_for_session" | "abort";

export interface ToolPermission {
  id: string;
  status: PermissionStatus;
  reason?: string;
  mode?: string;
  allowedTools?: string[];
  decision?: PermissionDecision;
  date?: number;
}

export interface ToolCall {
  name: string;
  state: ToolState;
  input?: unknown;
  createdAt: number;
  startedAt: number | null;
  completedAt: number | null;
  description: string | null;
  result?: unknown;
  permission?: ToolPermission;
  /** Some agents send a title and content blocks with the call. */
  title?: string | null;
  content?: unknown;
}

export interface ToolMessage {
  kind: "tool-call";
  id: string;
  createdAt: number;
  tool: ToolCall;
  children: ConversationMessage[];
}

export type ConversationMessage =
  | ToolMessage
  | { kind: "user-text" | "agent-text"; id: string; createdAt: number; text: string }
  | { kind: "agent-event"; id: string; createdAt: number; event: unknown };

export interface SessionMetadata {
  flavor?: string | null;
  path?: string | null;
}

export const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);
