// Line diff for the tool views: Myers line runs, changed lines paired by
// similarity and given word tokens, then cut into hunks with context.
import { Interner, myersDiff } from "./myers";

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
// removed lines.
const PAIRING_CANDIDATES = 64;
// Character comparisons all pairings of one diff may spend; a rewritten file
// would otherwise compare every pair of its lines. Past it lines stay unpaired.
const PAIRING_BUDGET = 8_000_000;
// Above this product of lengths the common-substring measure is taken from a
// bounded character diff instead of the quadratic table.
const TABLE_LIMIT = 250_000;
const CHAR_DIFF_MAX_EDITS = 2_000;
const WORD_DIFF_MAX_EDITS = 5_000;
// Beyond this many changed lines the line runs are "all removed, all added"
// between the shared head and tail.
const LINE_DIFF_MAX_EDITS = 3_000;

/**
 * Total length of the distinct common substrings (3 characters or more) that
 * no longer common substring contains: the set the "longest first, skip what
 * is contained in a kept one" search finds, computed from the common-suffix
 * table in O(|a|·|b|).
 */
function commonSubstringLength(a: string, b: string): number {
  if (a.length * b.length > TABLE_LIMIT) return boundedCommonRunLength(a, b);
  const found = new Set<string>();
  const n = a.length;
  const m = b.length;
  const bc = new Int32Array(m + 1).fill(-1);
  for (let j = 0; j < m; j++) bc[j] = b.charCodeAt(j);
  let previous = new Int32Array(m + 1);
  let current = new Int32Array(m + 1);
  for (let i = 0; i < n; i++) {
    const ai = a.charCodeAt(i);
    const following = i + 1 < n ? a.charCodeAt(i + 1) : -2;
    for (let j = 0; j < m; j++) {
      if (ai !== bc[j]) {
        current[j + 1] = 0;
        continue;
      }
      const run = previous[j]! + 1;
      current[j + 1] = run;
      // a run that cannot grow to the right at this pair of places
      if (run >= 3 && following !== bc[j + 1]) found.add(a.slice(i - run + 1, i + 1));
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
  const codes = (s: string) => {
    const out = new Int32Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  };
  const runs = myersDiff(codes(a), codes(b), CHAR_DIFF_MAX_EDITS);
  if (!runs) return 0;
  let total = 0;
  for (const run of runs) if (run.type === "equal" && run.count >= 3) total += run.count;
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

// Whitespace runs, words, and every other character alone.
const WORD_TOKEN = /\s+|[\p{L}\p{N}_]+|[^]/gu;

function wordTokens(oldLine: string, newLine: string): { removed: DiffToken[]; added: DiffToken[] } {
  const oldWords = oldLine.match(WORD_TOKEN) ?? [];
  const newWords = newLine.match(WORD_TOKEN) ?? [];
  // The shared head and tail are compared as text, so a long line with a
  // small change interns and searches only its middle.
  let head = 0;
  while (head < oldWords.length && head < newWords.length && oldWords[head] === newWords[head]) head++;
  let tail = 0;
  while (tail < oldWords.length - head && tail < newWords.length - head && oldWords[oldWords.length - 1 - tail] === newWords[newWords.length - 1 - tail]) tail++;
  const oldMiddle = oldWords.slice(head, oldWords.length - tail);
  const newMiddle = newWords.slice(head, newWords.length - tail);
  const interner = new Interner();
  const runs = myersDiff(interner.sequence(oldMiddle), interner.sequence(newMiddle), WORD_DIFF_MAX_EDITS);

  const removed: DiffToken[] = [];
  const added: DiffToken[] = [];
  const same = (value: string) => {
    if (value === "") return;
    removed.push({ value, added: false, removed: false });
    added.push({ value, added: false, removed: false });
  };
  same(oldWords.slice(0, head).join(""));
  if (!runs) {
    const gone = oldMiddle.join("");
    const come = newMiddle.join("");
    if (gone) removed.push({ value: gone, added: false, removed: true });
    if (come) added.push({ value: come, added: true, removed: false });
  } else {
    for (const run of runs) {
      const value = (run.type === "add" ? newMiddle : oldMiddle).slice(run.start, run.start + run.count).join("");
      if (run.type === "equal") same(value);
      else if (run.type === "remove") removed.push({ value, added: false, removed: true });
      else added.push({ value, added: true, removed: false });
    }
  }
  same(oldWords.slice(oldWords.length - tail).join(""));
  return { removed: mergeTokens(removed), added: mergeTokens(added) };
}

// Neighbouring tokens of one kind become one, as the runs they came from.
function mergeTokens(tokens: DiffToken[]): DiffToken[] {
  const out: DiffToken[] = [];
  for (const token of tokens) {
    const last = out[out.length - 1];
    if (last && last.added === token.added && last.removed === token.removed) last.value += token.value;
    else out.push({ ...token });
  }
  return out;
}

// Lines with their line break, so a last line without one differs from the
// same line with one, as the texts do.
function splitLines(text: string): string[] {
  const lines = text.split("\n");
  const last = lines.pop()!;
  const withBreaks = lines.map((line) => line + "\n");
  if (last !== "") withBreaks.push(last);
  return withBreaks;
}

const stripBreak = (line: string) => (line.endsWith("\n") ? line.slice(0, -1) : line);

function lineRuns(oldLines: string[], newLines: string[]): { type: "equal" | "remove" | "add"; lines: string[] }[] {
  const interner = new Interner();
  const runs = myersDiff(interner.sequence(oldLines), interner.sequence(newLines), LINE_DIFF_MAX_EDITS);
  if (runs) {
    return runs.map((run) => ({ type: run.type, lines: (run.type === "add" ? newLines : oldLines).slice(run.start, run.start + run.count) }));
  }
  let head = 0;
  while (head < oldLines.length && head < newLines.length && oldLines[head] === newLines[head]) head++;
  let tail = 0;
  while (tail < oldLines.length - head && tail < newLines.length - head && oldLines[oldLines.length - 1 - tail] === newLines[newLines.length - 1 - tail]) tail++;
  return [
    { type: "equal" as const, lines: oldLines.slice(0, head) },
    { type: "remove" as const, lines: oldLines.slice(head, oldLines.length - tail) },
    { type: "add" as const, lines: newLines.slice(head, newLines.length - tail) },
    { type: "equal" as const, lines: oldLines.slice(oldLines.length - tail) },
  ].filter((run) => run.lines.length > 0);
}

function diffLineList(oldText: string, newText: string): { lines: DiffLine[]; stats: DiffStats } {
  const lines: DiffLine[] = [];
  const stats: DiffStats = { additions: 0, deletions: 0 };
  const unpaired: DiffLine[] = [];
  let oldNumber = 1;
  let newNumber = 1;
  let budget = PAIRING_BUDGET;
  for (const run of lineRuns(splitLines(oldText), splitLines(newText))) {
    for (const content of run.lines.map(stripBreak)) {
      if (run.type === "remove") {
        const line: DiffLine = { type: "remove", content, oldLineNumber: oldNumber++ };
        stats.deletions++;
        unpaired.push(line);
        lines.push(line);
      } else if (run.type === "add") {
        const line: DiffLine = { type: "add", content, newLineNumber: newNumber++ };
        stats.additions++;
        let best = -1;
        let bestScore = PAIRING_THRESHOLD;
        for (let k = Math.max(0, unpaired.length - PAIRING_CANDIDATES); k < unpaired.length && budget > 0; k++) {
          const candidate = unpaired[k]!.content;
          budget -= Math.min(candidate.length * content.length, TABLE_LIMIT) + candidate.length + content.length;
          const score = lineSimilarity(candidate, content);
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
