// Small readers over tool inputs and results that the views share.

export interface CodexDiff {
  fileName: string | null;
  oldText: string;
  newText: string;
}

const HUNK_HEADER = /^@@ -\d+(?:,(\d+))? \+\d+(?:,(\d+))? @@/;

/**
 * Turns a unified diff back into the two texts it compares. Header lines are
 * only recognised outside hunks: inside one, a removed line that begins with
 * "--" or an added one with "++" is content. A hunk ends when its header's
 * line counts are used up (or at the next "@@" / "diff --git" when the header
 * carries no counts).
 */
export function parseCodexDiff(unifiedDiff: string): CodexDiff {
  const oldLines: string[] = [];
  const newLines: string[] = [];
  let fileName: string | null = null;
  let inHunk = false;
  let counted = false;
  let oldLeft = 0;
  let newLeft = 0;

  for (const line of unifiedDiff.split("\n")) {
    if (line.startsWith("@@")) {
      const header = HUNK_HEADER.exec(line);
      inHunk = true;
      counted = header !== null;
      oldLeft = header ? Number(header[1] ?? 1) : 0;
      newLeft = header ? Number(header[2] ?? 1) : 0;
      continue;
    }
    if (inHunk && !counted && line.startsWith("diff --git")) inHunk = false;
    if (!inHunk) {
      if (line.startsWith("+++ ")) {
        fileName ??= line.slice(line.startsWith("+++ b/") ? 6 : 4);
      }
      // file headers, and anything before the first hunk, carry no content
      continue;
    }
    if (line === "\\ No newline at end of file") continue;
    const mark = line[0];
    if (mark === "+") {
      newLines.push(line.slice(1));
      newLeft--;
    } else if (mark === "-") {
      oldLines.push(line.slice(1));
      oldLeft--;
    } else if (mark === " " || line === "") {
      oldLines.push(line.slice(1));
      newLines.push(line.slice(1));
      oldLeft--;
      newLeft--;
    }
    if (counted && oldLeft <= 0 && newLeft <= 0) inHunk = false;
  }
  return { fileName, oldText: oldLines.join("\n"), newText: newLines.join("\n") };
}

export interface ExecuteTitle {
  command: string | null;
  cwd: string | null;
  description: string | null;
}

const CWD_OPEN = "[current working directory ";

/** "cmd [current working directory /x] (what it does)" → its three parts. */
export function parseExecuteTitle(title: string | null | undefined): ExecuteTitle {
  if (!title) return { command: null, cwd: null, description: null };
  const bracket = title.indexOf(" [");
  const command = bracket > 0 ? title.slice(0, bracket) : title;
  const rest = bracket > 0 ? title.slice(bracket) : "";

  let description: string | null = null;
  let beforeDescription = rest;
  const trimmedRest = rest.trimEnd();
  if (trimmedRest.endsWith(")")) {
    // the final parenthesised group, nested parentheses included
    let depth = 0;
    for (let i = trimmedRest.length - 1; i >= 0; i--) {
      const c = trimmedRest[i];
      if (c === ")") depth++;
      else if (c === "(" && --depth === 0) {
        description = trimmedRest.slice(i + 1, -1).trim() || null;
        beforeDescription = trimmedRest.slice(0, i);
        break;
      }
    }
  }

  let cwd: string | null = null;
  const open = beforeDescription.indexOf(CWD_OPEN);
  if (open >= 0) {
    const close = beforeDescription.lastIndexOf("]");
    if (close > open) cwd = beforeDescription.slice(open + CWD_OPEN.length, close) || null;
  }
  return { command: command.trim() || null, cwd, description };
}

export interface ToolUseError {
  isToolUseError: boolean;
  errorMessage: string | null;
}

const TOOL_USE_ERROR = /<tool_use_error>([\s\S]*?)<\/tool_use_error>/;

export function parseToolUseError(result: unknown): ToolUseError {
  if (typeof result !== "string") return { isToolUseError: false, errorMessage: null };
  const match = TOOL_USE_ERROR.exec(result);
  return match ? { isToolUseError: true, errorMessage: match[1]!.trim() } : { isToolUseError: false, errorMessage: null };
}

/** The last `shown` entries and how many earlier ones are left out. */
export function lastEntries<T>(entries: readonly T[], shown = 3): { shown: T[]; more: number } {
  const start = Math.max(0, entries.length - shown);
  return { shown: entries.slice(start), more: start };
}
