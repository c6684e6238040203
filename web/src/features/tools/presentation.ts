// The tool catalogue's view of one call (evaluated by the core) with the
// defaults and refusal rules the card applies on top.
import { textFromData, type TextParams } from "../../text";
import { parseToolUseError } from "./parsers";
import { isRecord, type SessionMetadata, type ToolCall } from "./types";

export type UiText = { key: string; params?: TextParams } | { text: string };

export interface ToolPresentation {
  known: boolean;
  title: UiText | null;
  icon: string | null;
  minimal: boolean | null;
  hideDefaultError: boolean;
  noStatus: boolean;
  hidden: boolean;
  subtitle: UiText | null;
  description: UiText | null;
  status: UiText | null;
}

export function uiText(text: UiText | null | undefined): string | null {
  if (!text) return null;
  return "key" in text ? textFromData(text.key, text.params) : text.text;
}

/** The presentation the core attached to a call, when it did. */
export function presentationOf(tool: ToolCall): ToolPresentation | null {
  const value = (tool as { presentation?: unknown }).presentation;
  return isRecord(value) ? (value as unknown as ToolPresentation) : null;
}

/** "mcp__zelto__change_title" → "MCP: Zelto Change Title". */
export function formatMCPTitle(name: string): string {
  const words = name
    .replace(/^mcp__/, "")
    .split(/__|_/)
    .filter(Boolean)
    .map((w) => w[0]!.toUpperCase() + w.slice(1));
  return `MCP: ${words.join(" ")}`;
}

export interface CardHeader {
  hidden: boolean;
  title: string;
  subtitle: string | null;
  status: string | null;
  icon: string;
  minimal: boolean;
  noStatus: boolean;
  hideDefaultError: boolean;
  mark: "refused" | "spinner" | "error" | null;
}

export function cardHeader(tool: ToolCall, presentation: ToolPresentation | null, metadata: SessionMetadata | null | undefined): CardHeader {
  const header: CardHeader = {
    hidden: presentation?.hidden ?? false,
    title: tool.name,
    subtitle: uiText(presentation?.subtitle),
    status: uiText(presentation?.status),
    icon: "construct-outline",
    minimal: metadata?.flavor === "gemini" && !presentation?.known,
    noStatus: presentation?.noStatus ?? false,
    hideDefaultError: presentation?.hideDefaultError ?? false,
    mark: null,
  };
  if (tool.name.startsWith("mcp__")) {
    header.title = formatMCPTitle(tool.name);
    header.icon = "extension-puzzle-outline";
    header.minimal = true;
  } else {
    header.title = uiText(presentation?.title) ?? tool.name;
  }
  if (typeof presentation?.minimal === "boolean") header.minimal = presentation.minimal;

  const parsed = isRecord(tool.input) && Array.isArray(tool.input.parsed_cmd) ? tool.input.parsed_cmd : null;
  if (tool.name === "CodexBash" && parsed && parsed.length > 0) {
    const kind = isRecord(parsed[0]) ? parsed[0].type : null;
    header.icon = kind === "read" ? "eye" : kind === "write" ? "file-diff" : "terminal";
  } else if (presentation?.icon) {
    header.icon = presentation.icon;
  }

  const permission = tool.permission?.status;
  if (permission === "denied" || permission === "canceled") header.mark = "refused";
  else if (tool.state === "error" && parseToolUseError(tool.result).isToolUseError) {
    // the agent's tool refused the call: shown like a refusal, without the error box
    header.mark = "refused";
    header.hideDefaultError = true;
    header.minimal = true;
  } else if (tool.state === "running") header.mark = header.noStatus ? null : "spinner";
  else if (tool.state === "error") header.mark = "error";
  return header;
}

/** Whole seconds since the call was created, never negative. */
export const elapsedSeconds = (createdAt: number, now: number) => Math.max(0, Math.floor((now - createdAt) / 1000));
