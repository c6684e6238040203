// Rough timings of the conversation-rendering hot paths (not a test).
// Run: npx vite-node bench/render.bench.ts
import { calculateUnifiedDiff } from "../src/features/tools/diff";
import { parseMarkdown } from "../src/features/markdown/parse";
import { highlight } from "../src/features/markdown/highlight";

// Wall time suffers when other work shares the machine; the process's own CPU
// time is reported beside it.
function time(label: string, run: () => unknown, rounds = 5): void {
  run(); // warm-up
  const wall: number[] = [];
  const cpu: number[] = [];
  for (let i = 0; i < rounds; i++) {
    const start = performance.now();
    const used = process.cpuUsage();
    run();
    const spent = process.cpuUsage(used);
    wall.push(performance.now() - start);
    cpu.push((spent.user + spent.system) / 1000);
  }
  const median = (xs: number[]) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)]!.toFixed(1);
  console.log(`${label.padEnd(44)} wall median ${median(wall)} ms, cpu median ${median(cpu)} ms`);
}

// A long agent message mixing every block kind, 5,000 lines.
const pieces = [
  "## Section **title**",
  "Some text with **bold**, *italic*, `code` and a [link](https://example.com/a#b).",
  "- a bullet item with `inline` code",
  "1. a numbered item",
  "| name | size | note |",
  "|------|-----:|------|",
  "| a.ts | 12 | x |",
  "```ts",
  "export async function load(id: string): Promise<Record<string, number>> {",
  "  const rows = await db.query(`select * from t where id = ${id}`); // fetch",
  "  return rows.reduce((acc, r) => ({ ...acc, [r.key]: r.value * 2 }), {});",
  "}",
  "```",
  "---",
];
const lines: string[] = [];
while (lines.length < 5000) lines.push(...pieces);
const message = lines.slice(0, 5000).join("\n");
time("parse a 5,000-line message", () => parseMarkdown(message));
time("parse + highlight its code blocks", () => {
  for (const block of parseMarkdown(message)) if (block.type === "code-block") highlight(block.content, block.language);
});

// Two 10,000-line files with 1,000 changed lines spread through them.
const oldFile: string[] = [];
for (let i = 0; i < 10000; i++) oldFile.push(`  const value${i} = compute(${i}, "item-${i}"); // line ${i}`);
const newFile = oldFile.map((line, i) => (i % 10 === 5 ? line.replace("compute", "computeFast").replace(/line \d+/, "changed") : line));
const oldText = oldFile.join("\n") + "\n";
const newText = newFile.join("\n") + "\n";
time("diff 10,000 lines with 1,000 changed", () => calculateUnifiedDiff(oldText, newText));

// One 200 KB line (minified code, a lock file) with a change in the middle.
const chars = "abcdefghijklmnopqrstuvwxyz{}();,.=+ ";
let seed = 1;
const random = () => (seed = (seed * 16807) % 2147483647) / 2147483647;
let big = "";
while (big.length < 200_000) big += chars[Math.floor(random() * chars.length)];
const changed = big.slice(0, 100_000) + "CHANGED" + big.slice(100_007);
time("diff a 200 KB single-line change", () => calculateUnifiedDiff(big, changed));

// Worst case for pairing: a rewrite where no line matches.
const rewritten = oldFile.map((_, i) => `${i}`.repeat(3) + " unrelated text " + i).join("\n");
time("diff 10,000 lines, all rewritten", () => calculateUnifiedDiff(oldText, rewritten), 3);
