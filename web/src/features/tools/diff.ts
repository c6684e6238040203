// Line diff for the tool views: Myers line runs (npm `diff`), changed lines
// paired by similarity and given word tokens, then cut into hunks with context.
import { diffChars, diffLines, diffWordsWithSpace } from "diff";

export interface DiffToken {
  value: string;
  added: boolean;
  removed: boolean;
}

export interface DiffLine {
  type: "add" | "remove" | "normal";
  content: string;
  oldLineNumber?: number;
  newLineNumber?: number;
  tokens?: DiffToken[];
}

export interface DiffHunk {
  oldStart: number;
  oldLines: number;
  newStart: number;
  newLines: number;
  lines: DiffLine[];
}

export interface DiffStats {
  additions: number;
  deletions: number;
}

export interface DiffResult {
  hunks: DiffHunk[];
  stats: DiffStats;
}

const PAIRING_THRESHOLD = 0.3;
// An added line looks for its partner among this many of the nearest unpaired
// removed lines; a rewrite of a whole file would otherwise compare every pair.
const PAIRING_CANDIDATES = 64;
// Above this product of lengths the common-substring measure is taken from a
// bounded character diff instead of the quadratic table.
const TABLE_LIMIT = 250_000;
const CHAR_DIFF_MAX_EDITS = 2_000;
const WORD_DIFF_MAX_EDITS = 5_000;

/**
 * Total length of the distinct common substrings (3 characters or more) that
 * no longer common substring contains: the set the "longest first, skip what
 * is contained in a kept one" search finds, computed from the common-suffix
 * table in O(|a|·|b|).
 */
function commonSubstringLength(a: string, b: string): number {
  if (a.length * b.length > TABLE_LIMIT) return boundedCommonRunLength(a, b);
  const found = new Set<string>();
  let previous = new Int32Array(b.length + 1);
  let current = new Int32Array(b.length + 1);
  for (let i = 0; i < a.length; i++) {
    for (let j = 0; j < b.length; j++) {
      const run = a.charCodeAt(i) === b.charCodeAt(j) ? previous[j]! + 1 : 0;
      current[j + 1] = run;
      // a run that cannot grow to the right at this pair of places
      if (run >= 3 && (i + 1 === a.length || j + 1 === b.length || a.charCodeAt(i + 1) !== b.charCodeAt(j + 1))) {
        found.add(a.slice(i - run + 1, i + 1));
      }
    }
    [previous, current] = [current, previous];
  }
  const kept: string[] = [];
  let total = 0;
  for (const s of [...found].sort((x, y) => y.length - x.length)) {
    if (kept.some((k) => k.includes(s))) continue;
    kept.push(s);
    total += s.length;
  }
  return total;
}

// Long lines (minified code, lock files): the unchanged runs of a character
// diff that gives up beyond a fixed number of edits, so it stays near-linear.
function boundedCommonRunLength(a: string, b: string): number {
  const changes = diffChars(a, b, { maxEditLength: CHAR_DIFF_MAX_EDITS });
  if (!changes) return 0;
  let total = 0;
  for (const change of changes) {
    if (!change.added && !change.removed && change.value.length >= 3) total += change.value.length;
  }
  return total;
}

export function lineSimilarity(a: string, b: string): number {
  if (a === b) return 1;
  if (a.length === 0 || b.length === 0) return 0;
  const longer = Math.max(a.length, b.length);
  const shorter = Math.min(a.length, b.length);
  let same = 0;
  for (let i = 0; i < shorter; i++) if (a.charCodeAt(i) === b.charCodeAt(i)) same++;
  return (same / longer + commonSubstringLength(a, b) / longer) / 2;
}

function wordTokens(oldLine: string, newLine: string): { removed: DiffToken[]; added: DiffToken[] } {
  const changes = diffWordsWithSpace(oldLine, newLine, { maxEditLength: WORD_DIFF_MAX_EDITS });
  const parts = changes ?? [
    { value: oldLine, added: false, removed: true },
    { value: newLine, added: true, removed: false },
  ];
  const tokens = parts.map((c) => ({ value: c.value, added: c.added, removed: c.removed }));
  return { removed: tokens.filter((t) => !t.added), added: tokens.filter((t) => !t.removed) };
}

function splitRun(value: string): string[] {
  const lines = value.split("\n");
  if (value.endsWith("\n")) lines.pop();
  return lines;
}

function diffLineList(oldText: string, newText: string): { lines: DiffLine[]; stats: DiffStats } {
  const lines: DiffLine[] = [];
  const stats: DiffStats = { additions: 0, deletions: 0 };
  const unpaired: DiffLine[] = [];
  let oldNumber = 1;
  let newNumber = 1;
  for (const run of diffLines(oldText, newText)) {
    for (const content of splitRun(run.value)) {
      if (run.removed) {
        const line: DiffLine = { type: "remove", content, oldLineNumber: oldNumber++ };
        stats.deletions++;
        unpaired.push(line);
        lines.push(line);
      } else if (run.added) {
        const line: DiffLine = { type: "add", content, newLineNumber: newNumber++ };
        stats.additions++;
        let best = -1;
        let bestScore = PAIRING_THRESHOLD;
        for (let k = Math.max(0, unpaired.length - PAIRING_CANDIDATES); k < unpaired.length; k++) {
          const score = lineSimilarity(unpaired[k]!.content, content);
          if (score > bestScore) {
            best = k;
            bestScore = score;
          }
        }
        if (best >= 0) {
          const [partner] = unpaired.splice(best, 1);
          const tokens = wordTokens(partner!.content, content);
          partner!.tokens = tokens.removed;
          line.tokens = tokens.added;
        }
        lines.push(line);
      } else {
        lines.push({ type: "normal", content, oldLineNumber: oldNumber++, newLineNumber: newNumber++ });
      }
    }
  }
  return { lines, stats };
}

function makeHunk(lines: DiffLine[]): DiffHunk {
  return {
    oldStart: lines[0]?.oldLineNumber ?? 1,
    newStart: lines[0]?.newLineNumber ?? 1,
    oldLines: lines.filter((l) => l.oldLineNumber !== undefined).length,
    newLines: lines.filter((l) => l.newLineNumber !== undefined).length,
    lines,
  };
}

export function calculateUnifiedDiff(oldText: string, newText: string, contextLines = 3): DiffResult {
  const { lines, stats } = diffLineList(oldText, newText);
  const changed: number[] = [];
  lines.forEach((line, index) => {
    if (line.type !== "normal") changed.push(index);
  });
  if (changed.length === 0) return { hunks: lines.length > 0 ? [makeHunk(lines)] : [], stats };

  const hunks: DiffHunk[] = [];
  let current: DiffLine[] = [];
  let taken = -1; // index of the last line placed in a hunk
  for (const index of changed) {
    const from = Math.max(0, index - contextLines);
    const to = Math.min(lines.length - 1, index + contextLines);
    if (current.length > 0 && index - taken > 2 * contextLines) {
      hunks.push(makeHunk(current));
      current = [];
    }
    // Within one hunk the lines between two context ranges are taken too, so
    // a hunk never skips lines silently.
    const start = current.length > 0 ? taken + 1 : Math.max(from, taken + 1);
    for (let k = start; k <= to; k++) current.push(lines[k]!);
    taken = Math.max(taken, to);
  }
  if (current.length > 0) hunks.push(makeHunk(current));
  return { hunks, stats };
}

export function getDiffStats(oldText: string, newText: string): DiffStats {
  return calculateUnifiedDiff(oldText, newText).stats;
}
