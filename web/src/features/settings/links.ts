import type { BridgeClient } from "../../bridge/client";

/** Opens an outside address in the system browser; one the system refuses is ignored. */
export function openExternal(client: BridgeClient, url: string): void {
  client.call("app.openExternal", { url }).catch(() => {});
}

/** The services the account screens know, with the names they show. */
export const KNOWN_SERVICES = [
  { id: "anthropic", name: "Claude Code", icon: "claude" },
  { id: "gemini", name: "Google Gemini", icon: "gemini" },
  { id: "openai", name: "OpenAI Codex", icon: "openai" },
] as const;
