// The word under the cursor that suggestions complete ("/command", "@path"),
// and putting a chosen suggestion in its place.

export interface Selection {
  start: number;
  end: number;
}

export interface ActiveWord {
  /** The whole word around the cursor. */
  word: string;
  /** From the word's start up to the cursor. */
  activeWord: string;
  offset: number;
  length: number;
  activeLength: number;
  /** Index just past the whole word. */
  endOffset: number;
}

export const INPUT_PREFIXES = ["@", "/"] as const;

const STOP_CHARS = new Set(["\n", ",", "(", ")", "[", "]", "{", "}", "<", ">", ";", "!", "?", "."]);

export function findActiveWord(text: string, selection: Selection, prefixes: readonly string[] = INPUT_PREFIXES): ActiveWord | undefined {
  const cursor = selection.start;
  if (selection.start !== selection.end || cursor <= 0) return undefined;
  let start = -1;
  // One space may sit inside a word that began with a prefix ("/cmd arg").
  let space = -1;
  for (let i = cursor - 1; i >= 0; i--) {
    const ch = text[i];
    if (ch === " ") {
      if (space >= 0) {
        start = space + 1;
        break;
      }
      space = i;
      continue;
    }
    if (prefixes.includes(ch) && (i === 0 || text[i - 1] === " " || text[i - 1] === "\n")) {
      start = i;
      break;
    }
    if (STOP_CHARS.has(ch)) {
      start = i + 1;
      break;
    }
  }
  if (start < 0) start = space >= 0 ? space + 1 : 0;
  const activeWord = text.slice(start, cursor);
  if (activeWord.length === 0 || activeWord.endsWith(" ") || !prefixes.includes(activeWord[0])) return undefined;
  // Paths keep their slashes and dots.
  const isPath = activeWord[0] === "@";
  let end = cursor;
  while (end < text.length) {
    const ch = text[end];
    if (ch === " " || (STOP_CHARS.has(ch) && !(isPath && (ch === "." || ch === "/")))) break;
    end++;
  }
  const word = text.slice(start, end);
  return { word, activeWord, offset: start, length: word.length, activeLength: activeWord.length, endOffset: end };
}

/** The text with the suggestion in place of the active word, and where the cursor goes. */
export function applySuggestion(
  text: string,
  selection: Selection,
  suggestion: string,
  prefixes: readonly string[] = INPUT_PREFIXES,
  addSpace = true,
): { text: string; cursor: number } {
  const active = findActiveWord(text, selection, prefixes);
  if (!active) {
    const inserted = suggestion + (addSpace ? " " : "");
    return { text: text.slice(0, selection.start) + inserted + text.slice(selection.end), cursor: selection.start + inserted.length };
  }
  const before = text.slice(0, active.offset);
  const after = text.slice(active.endOffset);
  const hasSpace = after.startsWith(" ");
  const space = addSpace && !hasSpace ? " " : "";
  const cursor = before.length + suggestion.length + (addSpace ? 1 : 0);
  return { text: before + suggestion + space + after, cursor };
}
