// Myers' O(ND) difference of two sequences of interned tokens. A difference
// larger than `maxEdits` gives up (null) instead of spending quadratic time
// and memory.

export interface EditRun {
  type: "equal" | "remove" | "add";
  /** First token in the old sequence (remove, equal) or the new one (add). */
  start: number;
  count: number;
}

function push(runs: EditRun[], type: EditRun["type"], start: number): void {
  const last = runs[runs.length - 1];
  if (last && last.type === type && last.start + last.count === start) last.count++;
  else runs.push({ type, start, count: 1 });
}

/**
 * Tokens that occur on one side only can never be matched, so they are set
 * aside before the search and put back as removals and additions around the
 * matches found: the script stays a shortest one, and a file with scattered
 * changes or a rewrite costs little more than a scan.
 */
export function myersDiff(a: ArrayLike<number>, b: ArrayLike<number>, maxEdits = Infinity): EditRun[] | null {
  // The shared head and tail need no search at all.
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head++;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  const midA = Array.prototype.slice.call(a, head, a.length - tail) as number[];
  const midB = Array.prototype.slice.call(b, head, b.length - tail) as number[];
  const middle = diffMiddle(midA, midB, maxEdits);
  if (!middle) return null;

  const runs: EditRun[] = [];
  if (head > 0) runs.push({ type: "equal", start: 0, count: head });
  for (const run of middle) {
    const shifted = { ...run, start: run.start + head };
    const last = runs[runs.length - 1];
    if (last && last.type === shifted.type && last.start + last.count === shifted.start) last.count += shifted.count;
    else runs.push(shifted);
  }
  if (tail > 0) {
    const start = a.length - tail;
    const last = runs[runs.length - 1];
    if (last && last.type === "equal" && last.start + last.count === start) last.count += tail;
    else runs.push({ type: "equal", start, count: tail });
  }
  return runs;
}

function diffMiddle(a: number[], b: number[], maxEdits: number): EditRun[] | null {
  if (a.length === 0 || b.length === 0) {
    const runs: EditRun[] = [];
    if (a.length > 0) runs.push({ type: "remove", start: 0, count: a.length });
    if (b.length > 0) runs.push({ type: "add", start: 0, count: b.length });
    return runs;
  }
  const inA = new Set<number>(a);
  const inB = new Set<number>(b);
  const keptA: number[] = [];
  for (let i = 0; i < a.length; i++) if (inB.has(a[i]!)) keptA.push(i);
  const keptB: number[] = [];
  for (let j = 0; j < b.length; j++) if (inA.has(b[j]!)) keptB.push(j);
  if (keptA.length === a.length && keptB.length === b.length) return searchDiff(a, b, maxEdits);

  const inner = searchDiff(
    keptA.map((i) => a[i]!),
    keptB.map((j) => b[j]!),
    maxEdits,
  );
  if (!inner) return null;
  const runs: EditRun[] = [];
  let nextA = 0;
  let nextB = 0;
  const matchUpTo = (i: number, j: number) => {
    while (nextA < i) push(runs, "remove", nextA++);
    while (nextB < j) push(runs, "add", nextB++);
  };
  let innerA = 0;
  let innerB = 0;
  for (const run of inner) {
    if (run.type === "remove") innerA += run.count;
    else if (run.type === "add") innerB += run.count;
    else {
      for (let k = 0; k < run.count; k++) {
        const i = keptA[innerA++]!;
        const j = keptB[innerB++]!;
        matchUpTo(i, j);
        push(runs, "equal", i);
        nextA = i + 1;
        nextB = j + 1;
      }
    }
  }
  matchUpTo(a.length, b.length);
  return runs;
}

function searchDiff(a: ArrayLike<number>, b: ArrayLike<number>, maxEdits: number): EditRun[] | null {
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head++;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  const n = a.length - head - tail;
  const m = b.length - head - tail;
  const max = Math.min(n + m, maxEdits);

  const middle: EditRun[] = [];
  if (n > 0 || m > 0) {
    const offset = max + 1;
    const v = new Int32Array(2 * max + 3);
    const trace: Int32Array[] = [];
    let found = -1;
    for (let d = 0; d <= max && found < 0; d++) {
      for (let k = -d; k <= d; k += 2) {
        let x = k === -d || (k !== d && v[offset + k - 1]! < v[offset + k + 1]!) ? v[offset + k + 1]! : v[offset + k - 1]! + 1;
        let y = x - k;
        while (x < n && y < m && a[head + x] === b[head + y]) {
          x++;
          y++;
        }
        v[offset + k] = x;
        if (x >= n && y >= m) found = d;
      }
      trace.push(v.slice(offset - d, offset + d + 1));
    }
    if (found < 0) return null;

    // Walk back from the end, collecting the script in reverse.
    const reversed: { type: EditRun["type"]; at: number }[] = [];
    let x = n;
    let y = m;
    for (let d = found; d > 0; d--) {
      const previous = trace[d - 1]!; // diagonals -(d-1) .. d-1
      const at = (k: number) => previous[k + d - 1]!;
      const k = x - y;
      const down = k === -d || (k !== d && at(k - 1) < at(k + 1));
      const previousK = down ? k + 1 : k - 1;
      const previousX = at(previousK);
      const previousY = previousX - previousK;
      while (x > previousX && y > previousY) {
        x--;
        y--;
        reversed.push({ type: "equal", at: x });
      }
      if (down) reversed.push({ type: "add", at: --y });
      else reversed.push({ type: "remove", at: --x });
    }
    while (x > 0) reversed.push({ type: "equal", at: --x });
    for (let i = reversed.length - 1; i >= 0; i--) push(middle, reversed[i]!.type, head + reversed[i]!.at);
  }

  const runs: EditRun[] = [];
  if (head > 0) runs.push({ type: "equal", start: 0, count: head });
  for (const run of middle) {
    const last = runs[runs.length - 1];
    if (last && last.type === run.type && last.start + last.count === run.start) last.count += run.count;
    else runs.push(run);
  }
  if (tail > 0) {
    const start = a.length - tail;
    const last = runs[runs.length - 1];
    if (last && last.type === "equal" && last.start + last.count === start) last.count += tail;
    else runs.push({ type: "equal", start, count: tail });
  }
  return runs;
}

/** Interns strings as small integers so sequences compare by number. */
export class Interner {
  private ids = new Map<string, number>();
  id(text: string): number {
    let id = this.ids.get(text);
    if (id === undefined) this.ids.set(text, (id = this.ids.size));
    return id;
  }
  sequence(texts: readonly string[]): Int32Array {
    return Int32Array.from(texts, (t) => this.id(t));
  }
}
