// Search across conversations, the page's side: the core answers; this turns an
// answer into what the screen draws.

export interface Segment {
  text: string;
  match: boolean;
}

/**
 * The line cut at the matched spans ([start, end) in UTF-16 units). Spans out of
 * order, overlapping or past the end are clamped, never trusted.
 */
export function segments(line: string, ranges: readonly (readonly number[])[]): Segment[] {
  const out: Segment[] = [];
  let at = 0;
  const sorted = [...ranges].filter((r) => r.length === 2 && Number.isInteger(r[0]) && Number.isInteger(r[1])).sort((a, b) => a[0] - b[0]);
  for (const [rawStart, rawEnd] of sorted) {
    const start = Math.max(at, Math.min(rawStart, line.length));
    const end = Math.max(start, Math.min(rawEnd, line.length));
    if (end === start) continue;
    if (start > at) out.push({ text: line.slice(at, start), match: false });
    out.push({ text: line.slice(start, end), match: true });
    at = end;
  }
  if (at < line.length || out.length === 0) out.push({ text: line.slice(at), match: false });
  return out;
}

/** Ctrl+Shift+F (Cmd+Shift+F on a Mac) opens the search. */
export function isSearchShortcut(e: Pick<KeyboardEvent, "key" | "code" | "metaKey" | "ctrlKey" | "altKey" | "shiftKey">): boolean {
  return (e.metaKey || e.ctrlKey) && e.shiftKey && !e.altKey && (e.code === "KeyF" || e.key.toLowerCase() === "f");
}

export const SEARCH_SHORTCUT_LABEL = "Ctrl+Shift+F";
