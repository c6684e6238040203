// The benchmark inputs, shared by the node and the browser benchmarks.

/** A long agent message mixing every block kind. */
export function longMessage(lines = 5000): string {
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
  const out: string[] = [];
  while (out.length < lines) out.push(...pieces);
  return out.slice(0, lines).join("\n");
}

/** Two files of `lines` lines with every tenth line changed. */
export function changedFiles(lines = 10000): { oldText: string; newText: string } {
  const old: string[] = [];
  for (let i = 0; i < lines; i++) old.push(`  const value${i} = compute(${i}, "item-${i}"); // line ${i}`);
  const next = old.map((line, i) => (i % 10 === 5 ? line.replace("compute", "computeFast").replace(/line \d+/, "changed") : line));
  return { oldText: old.join("\n") + "\n", newText: next.join("\n") + "\n" };
}

/** One 200 KB line (minified code, a lock file) with a change in the middle. */
export function changedLongLine(size = 200_000): { oldText: string; newText: string } {
  const chars = "abcdefghijklmnopqrstuvwxyz{}();,.=+ ";
  let seed = 1;
  const random = () => (seed = (seed * 16807) % 2147483647) / 2147483647;
  let text = "";
  while (text.length < size) text += chars[Math.floor(random() * chars.length)];
  return { oldText: text, newText: text.slice(0, size / 2) + "CHANGED" + text.slice(size / 2 + 7) };
}
