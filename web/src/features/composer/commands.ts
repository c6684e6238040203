// Slash commands a session offers, and the fuzzy search over them.
import Fuse from "fuse.js";

export interface SlashCommand {
  command: string;
  description?: string;
}

/** Commands of the agent's own terminal UI that mean nothing when sent from here. */
export const IGNORED_COMMANDS: ReadonlySet<string> = new Set([
  "add-dir", "agents", "config", "statusline", "bashes", "settings", "cost", "doctor", "exit", "help", "ide", "init",
  "install-github-app", "mcp", "memory", "migrate-installer", "model", "pr-comments", "release-notes", "resume", "status",
  "bug", "review", "security-review", "terminal-setup", "upgrade", "vim", "permissions", "hooks", "export", "logout", "login",
]);

const DESCRIPTIONS: Record<string, string> = {
  compact: "Compact the conversation history",
  help: "Show available commands",
  clear: "Clear the conversation",
  reset: "Reset the session",
  export: "Export conversation",
  debug: "Show debug information",
  status: "Show connection status",
  stop: "Stop current operation",
  abort: "Abort current operation",
  cancel: "Cancel current operation",
};

const withDescription = (command: string): SlashCommand =>
  DESCRIPTIONS[command] ? { command, description: DESCRIPTIONS[command] } : { command };

/** The built-ins first, then the session's own commands in its order. */
export function getAllCommands(metadata: Record<string, unknown> | null | undefined): SlashCommand[] {
  const list = [withDescription("compact"), withDescription("clear")];
  const seen = new Set(list.map((c) => c.command));
  const fromSession = metadata?.slashCommands;
  if (Array.isArray(fromSession)) {
    for (const name of fromSession) {
      if (typeof name !== "string" || name === "" || IGNORED_COMMANDS.has(name) || seen.has(name)) continue;
      seen.add(name);
      list.push(withDescription(name));
    }
  }
  return list;
}

export function searchCommands(commands: SlashCommand[], query: string, limit = 10, threshold = 0.3): SlashCommand[] {
  if (query.trim() === "") return commands.slice(0, limit);
  const fuse = new Fuse(commands, {
    keys: [
      { name: "command", weight: 0.7 },
      { name: "description", weight: 0.3 },
    ],
    threshold,
    ignoreLocation: true,
    minMatchCharLength: 1,
    includeScore: true,
    shouldSort: true,
  });
  return fuse.search(query, { limit }).map((r) => r.item);
}
