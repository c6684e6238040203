// Suggestions for the active word: commands after "/", files after "@".
import type { FileSearchEntry } from "../../bridge/protocol";
import { searchCommands, type SlashCommand } from "./commands";

export type Suggestion =
  | { kind: "command"; key: string; text: string; command: SlashCommand }
  | { kind: "file"; key: string; text: string; entry: FileSearchEntry };

export interface SuggestionSources {
  commands: () => SlashCommand[];
  searchFiles: (query: string, limit: number) => Promise<FileSearchEntry[]>;
}

const LIMIT = 5;

/** A failing lookup gives nothing: suggestions are a convenience, never an error. */
export async function getSuggestions(sources: SuggestionSources, query: string): Promise<Suggestion[]> {
  try {
    if (query.startsWith("/")) {
      return searchCommands(sources.commands(), query.slice(1), LIMIT).map((command) => ({
        kind: "command",
        key: `cmd-${command.command}`,
        text: `/${command.command}`,
        command,
      }));
    }
    if (query.startsWith("@")) {
      const entries = await sources.searchFiles(query.slice(1), LIMIT);
      return entries.slice(0, LIMIT).map((entry) => ({ kind: "file", key: `file-${entry.fullPath}`, text: `@${entry.fullPath}`, entry }));
    }
  } catch {
    // fall through
  }
  return [];
}

/** Which row stays selected when a new list replaces the old one (-1: none). */
export function nextSelection(previousLength: number, previousSelected: number, length: number): number {
  if (length === 0) return -1;
  if (previousLength === 0) return 0;
  if (previousSelected >= length) return length - 1;
  if (previousSelected < 0) return 0;
  return previousSelected;
}

/**
 * One lookup at a time; values pushed meanwhile replace each other, so only
 * the newest waits for the next run.
 */
export class LatestQueue<T> {
  private running = false;
  private pending: { value: T } | null = null;
  constructor(private readonly run: (value: T) => Promise<void>) {}

  push(value: T): void {
    this.pending = { value };
    if (!this.running) void this.drain();
  }

  private async drain(): Promise<void> {
    this.running = true;
    while (this.pending) {
      const { value } = this.pending;
      this.pending = null;
      try {
        await this.run(value);
      } catch {
        // a failed lookup shows nothing
      }
    }
    this.running = false;
  }
}
