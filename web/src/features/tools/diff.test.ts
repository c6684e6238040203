import { describe, expect, it } from "vitest";
import { calculateUnifiedDiff, getDiffStats, lineSimilarity, type DiffLine } from "./diff";

const lines = (n: number, prefix = "line") => Array.from({ length: n }, (_, i) => `${prefix} ${i + 1}`);
const brief = (l: DiffLine) => `${l.type[0]}${l.oldLineNumber ?? "-"}/${l.newLineNumber ?? "-"} ${l.content}`;

describe("calculateUnifiedDiff", () => {
  it("pairs a changed line with word tokens in one hunk", () => {
    const { hunks, stats } = calculateUnifiedDiff("a\nb\nc\n", "a\nB\nc\n");
    expect(stats).toEqual({ additions: 1, deletions: 1 });
    expect(hunks).toHaveLength(1);
    expect(hunks[0]).toMatchObject({ oldStart: 1, oldLines: 3, newStart: 1, newLines: 3 });
    expect(hunks[0]!.lines.map(brief)).toEqual(["n1/1 a", "r2/- b", "a-/2 B", "n3/3 c"]);
    // one-letter lines are alike only by position: 0 here, so no pair
    expect(hunks[0]!.lines[1]!.tokens).toBeUndefined();

    const paired = calculateUnifiedDiff("const value = compute(a, b);\n", "const value = compute(a, c);\n").hunks[0]!.lines;
    // whitespace runs are tokens of their own; punctuation splits from words
    expect(paired[0]!.tokens).toEqual([
      { value: "const value = compute(a, ", added: false, removed: false },
      { value: "b", added: false, removed: true },
      { value: ");", added: false, removed: false },
    ]);
    expect(paired[1]!.tokens).toEqual([
      { value: "const value = compute(a, ", added: false, removed: false },
      { value: "c", added: true, removed: false },
      { value: ");", added: false, removed: false },
    ]);
    const spaced = calculateUnifiedDiff("return value  + 1\n", "return value + 1\n").hunks[0]!.lines;
    expect(spaced[0]!.tokens!.filter((t) => t.removed).map((t) => t.value)).toEqual(["  "]);
    expect(spaced[1]!.tokens!.filter((t) => t.added).map((t) => t.value)).toEqual([" "]);
  });

  it("does not pair lines of similarity 0.3 or less", () => {
    const { hunks } = calculateUnifiedDiff("alpha beta\n", "zzzz qqqq\n");
    expect(hunks[0]!.lines.every((l) => l.tokens === undefined)).toBe(true);
  });

  it("pairs an added line with the most similar unpaired removed line, the earliest among equals", () => {
    const { hunks } = calculateUnifiedDiff("let total = 0;\nreturn result;\nreturn result;\n", "return results;\n");
    const [first, second, third, added] = hunks[0]!.lines;
    expect([first!.tokens, second!.tokens, third!.tokens]).toEqual([undefined, expect.any(Array), undefined]);
    expect(added!.type).toBe("add");
  });

  it.each([
    [8, 1],
    [9, 2],
  ])("two changes with %i unchanged lines between form %i hunk(s)", (between, count) => {
    const old = lines(between + 2);
    const next = [...old];
    next[0] = "first changed";
    next[between + 1] = "last changed";
    const { hunks } = calculateUnifiedDiff(old.join("\n") + "\n", next.join("\n") + "\n");
    expect(hunks).toHaveLength(count);
    // each hunk is a run of consecutive lines
    for (const hunk of hunks) {
      const numbers = hunk.lines.filter((l) => l.type !== "add").map((l) => l.oldLineNumber!);
      expect(numbers).toEqual(numbers.map((_, k) => numbers[0]! + k));
    }
  });

  it("gives each hunk its range and numbers", () => {
    const old = lines(30);
    const next = [...old];
    next.splice(19, 1, "inserted", "line 20 changed");
    const { hunks, stats } = calculateUnifiedDiff(old.join("\n"), next.join("\n"));
    expect(stats).toEqual({ additions: 2, deletions: 1 });
    expect(hunks).toHaveLength(1);
    expect(hunks[0]).toMatchObject({ oldStart: 17, oldLines: 7, newStart: 17, newLines: 8 });
    expect(hunks[0]!.lines.map(brief)).toEqual([
      "n17/17 line 17",
      "n18/18 line 18",
      "n19/19 line 19",
      "r20/- line 20",
      "a-/20 inserted",
      "a-/21 line 20 changed",
      "n21/22 line 21",
      "n22/23 line 22",
      "n23/24 line 23",
    ]);
    expect(hunks[0]!.lines[3]!.tokens).toBeDefined();
    expect(hunks[0]!.lines[5]!.tokens).toBeDefined();
  });

  it("shows unchanged text as one hunk and nothing for two empty texts", () => {
    expect(calculateUnifiedDiff("x\ny", "x\ny").hunks).toEqual([
      { oldStart: 1, oldLines: 2, newStart: 1, newLines: 2, lines: [
        { type: "normal", content: "x", oldLineNumber: 1, newLineNumber: 1 },
        { type: "normal", content: "y", oldLineNumber: 2, newLineNumber: 2 },
      ] },
    ]);
    expect(calculateUnifiedDiff("", "")).toEqual({ hunks: [], stats: { additions: 0, deletions: 0 } });
    expect(getDiffStats("", "a\nb\n")).toEqual({ additions: 2, deletions: 0 });
  });
});

describe("lineSimilarity", () => {
  it.each([
    ["same", "same", 1],
    ["", "x", 0],
    // positions: 3 of 4 equal; common substrings: "abc" → (0.75 + 0.75) / 2
    ["abcd", "abcx", 0.75],
    // nothing at the same place; "abc" once even though it repeats in a
    ["abcabc", "xabc", (0 + 3 / 6) / 2],
    // "abc" and "bcd" are both kept: neither contains the other
    ["abcd", "abcXbcd", (3 / 7 + 6 / 7) / 2],
    ["ab", "ba", 0],
  ])("%j ~ %j", (a, b, expected) => {
    expect(lineSimilarity(a, b)).toBeCloseTo(expected, 10);
  });

  it("stays bounded on long lines", () => {
    const long = "x".repeat(50_000) + "a".repeat(50_000);
    const changed = "x".repeat(50_000) + "b" + "a".repeat(49_999);
    const started = performance.now();
    expect(lineSimilarity(long, changed)).toBeGreaterThan(0.9);
    expect(performance.now() - started).toBeLessThan(2_000);
  });
});

// The defining search, far too slow for real lines: every substring of a,
// longest first, kept when b has it and no kept one contains it.
function referenceSimilarity(a: string, b: string): number {
  if (a === b) return 1;
  if (!a || !b) return 0;
  const longer = Math.max(a.length, b.length);
  let same = 0;
  for (let i = 0; i < Math.min(a.length, b.length); i++) if (a[i] === b[i]) same++;
  const kept: string[] = [];
  for (let len = Math.min(a.length, b.length); len >= 3; len--) {
    for (let i = 0; i + len <= a.length; i++) {
      const s = a.slice(i, i + len);
      if (b.includes(s) && !kept.some((k) => k.includes(s))) kept.push(s);
    }
  }
  return (same / longer + kept.reduce((n, s) => n + s.length, 0) / longer) / 2;
}

describe("lineSimilarity against the defining search", () => {
  it("agrees on a spread of generated lines", () => {
    let seed = 7;
    const random = () => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31);
    const alphabet = "ab c(){};=xy";
    const make = (n: number) => Array.from({ length: n }, () => alphabet[Math.floor(random() * alphabet.length)]).join("");
    for (let round = 0; round < 400; round++) {
      const a = make(1 + Math.floor(random() * 30));
      const b = random() < 0.5 ? make(1 + Math.floor(random() * 30)) : a.slice(0, Math.floor(random() * a.length)) + make(3) + a.slice(Math.floor(random() * a.length));
      expect(lineSimilarity(a, b), `${a} | ${b}`).toBeCloseTo(referenceSimilarity(a, b), 10);
    }
  });
});
