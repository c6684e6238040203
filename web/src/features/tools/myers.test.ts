import { describe, expect, it } from "vitest";
import { myersDiff, type EditRun } from "./myers";

function apply(a: number[], b: number[], runs: EditRun[]): { old: number[]; next: number[]; edits: number } {
  const old: number[] = [];
  const next: number[] = [];
  let edits = 0;
  for (const run of runs) {
    const part = (run.type === "add" ? b : a).slice(run.start, run.start + run.count);
    if (run.type !== "add") old.push(...part);
    if (run.type !== "remove") next.push(...part);
    if (run.type !== "equal") edits += run.count;
  }
  return { old, next, edits };
}

function lcs(a: number[], b: number[]): number {
  const table = Array.from({ length: a.length + 1 }, () => new Array<number>(b.length + 1).fill(0));
  for (let i = 1; i <= a.length; i++)
    for (let j = 1; j <= b.length; j++)
      table[i]![j] = a[i - 1] === b[j - 1] ? table[i - 1]![j - 1]! + 1 : Math.max(table[i - 1]![j]!, table[i]![j - 1]!);
  return table[a.length]![b.length]!;
}

describe("myersDiff", () => {
  it("gives a shortest edit script that rebuilds both sequences", () => {
    let seed = 3;
    const random = (n: number) => Math.floor(((seed = (seed * 48271) % 2147483647) / 2147483647) * n);
    for (let round = 0; round < 300; round++) {
      const a = Array.from({ length: random(25) }, () => random(5));
      const b = Array.from({ length: random(25) }, () => random(5));
      const runs = myersDiff(a, b)!;
      const { old, next, edits } = apply(a, b, runs);
      expect(old).toEqual(a);
      expect(next).toEqual(b);
      expect(edits).toBe(a.length + b.length - 2 * lcs(a, b));
    }
  });

  it("orders a replacement as removal then addition and merges runs", () => {
    expect(myersDiff([1, 2, 3], [1, 9, 3])).toEqual([
      { type: "equal", start: 0, count: 1 },
      { type: "remove", start: 1, count: 1 },
      { type: "add", start: 1, count: 1 },
      { type: "equal", start: 2, count: 1 },
    ]);
    expect(myersDiff([], [])).toEqual([]);
    expect(myersDiff([1, 1], [1, 1])).toEqual([{ type: "equal", start: 0, count: 2 }]);
  });

  it("gives up beyond the edit limit", () => {
    expect(myersDiff([1, 2, 3, 4], [4, 3, 2, 1], 3)).toBeNull();
    expect(myersDiff([1, 2, 3, 4], [1, 2, 3, 5], 2)).not.toBeNull();
  });
});
