// Rough timings of the conversation-rendering hot paths (not a test).
// Run: NODE_ENV=production npx vite-node bench/render.bench.ts
// React renders everything at once here; in the page long content is drawn in
// slices (bench/browser.bench.mjs measures the longest task there).
import { calculateUnifiedDiff } from "../src/features/tools/diff";
import { parseMarkdown } from "../src/features/markdown/parse";
import { highlight } from "../src/features/markdown/highlight";
import { createElement } from "react";
import { renderToString } from "react-dom/server";
import { MarkdownView } from "../src/features/markdown/MarkdownView";
import { changedFiles, changedLongLine, longMessage } from "./inputs";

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

const message = longMessage();
time("parse a 5,000-line message", () => parseMarkdown(message));
time("parse + highlight its code blocks", () => {
  for (const block of parseMarkdown(message)) if (block.type === "code-block") highlight(block.content, block.language);
});
time("parse + render it (React, to markup)", () => renderToString(createElement(MarkdownView, { markdown: message })));

const { oldText, newText } = changedFiles();
time("diff 10,000 lines with 1,000 changed", () => calculateUnifiedDiff(oldText, newText));

const { oldText: big, newText: changed } = changedLongLine();
time("diff a 200 KB single-line change", () => calculateUnifiedDiff(big, changed));

// Worst case for pairing: a rewrite where no line matches.
const rewritten = oldText.split("\n").map((_, i) => `${i}`.repeat(3) + " unrelated text " + i).join("\n");
time("diff 10,000 lines, all rewritten", () => calculateUnifiedDiff(oldText, rewritten), 3);
