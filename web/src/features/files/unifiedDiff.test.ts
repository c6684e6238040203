import { describe, expect, it } from "vitest";
import { parseUnifiedDiff } from "./unifiedDiff";

describe("git's diff of one file", () => {
  it("numbers lines from the hunk headers and tells file headers from changed lines that look like them", () => {
    const diff = [
      "diff --git a/q.sql b/q.sql",
      "index 1111111..2222222 100644",
      "--- a/q.sql",
      "+++ b/q.sql",
      "@@ -10,4 +10,4 @@ select",
      " keep",
      "--- a comment removed",
      "+++ a counter added",
      "-old",
      "+new",
      "\\ No newline at end of file",
      "@@ -40 +40,2 @@",
      " tail",
      "+more",
      "",
    ].join("\n");
    const rows = parseUnifiedDiff(diff).map((r) => [r.kind, r.text, r.oldNumber ?? null, r.newNumber ?? null]);
    expect(rows).toEqual([
      ["meta", "diff --git a/q.sql b/q.sql", null, null],
      ["meta", "index 1111111..2222222 100644", null, null],
      ["file", "--- a/q.sql", null, null],
      ["file", "+++ b/q.sql", null, null],
      ["hunk", "@@ -10,4 +10,4 @@ select", null, null],
      ["normal", "keep", 10, 10],
      ["remove", "-- a comment removed", 11, null],
      ["add", "++ a counter added", null, 11],
      ["remove", "old", 12, null],
      ["add", "new", null, 12],
      ["meta", "\\ No newline at end of file", null, null],
      ["hunk", "@@ -40 +40,2 @@", null, null],
      ["normal", "tail", 40, 40],
      ["add", "more", null, 41],
    ]);
  });
});
