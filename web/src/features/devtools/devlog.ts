// The developer log as the page shows it: the core's lines, then the batches
// it appends, kept to the core's own bound.
export const MAX_LINES = 5000;

export function appendLines(lines: readonly string[], batch: unknown): readonly string[] {
  if (!Array.isArray(batch)) return lines;
  const added = batch.filter((line): line is string => typeof line === "string");
  if (added.length === 0) return lines;
  const next = [...lines, ...added];
  return next.length > MAX_LINES ? next.slice(next.length - MAX_LINES) : next;
}

/** The lines that hold the filter text, ignoring case. */
export function filterLines(lines: readonly string[], filter: string): readonly string[] {
  const needle = filter.trim().toLocaleLowerCase();
  return needle ? lines.filter((line) => line.toLocaleLowerCase().includes(needle)) : lines;
}
