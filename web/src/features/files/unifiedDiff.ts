// Git's unified diff text as rows to draw, each with its line numbers in the
// old and new file (taken from the hunk headers, so they match the file).

export type DiffRowKind = "file" | "meta" | "hunk" | "add" | "remove" | "normal";

export interface DiffRow {
  kind: DiffRowKind;
  text: string;
  oldNumber?: number;
  newNumber?: number;
}

const HUNK = /^@@ -(\d+)(?:,\d+)? \+(\d+)(?:,\d+)? @@/;

export function parseUnifiedDiff(text: string): DiffRow[] {
  const lines = text.split("\n");
  if (lines[lines.length - 1] === "") lines.pop();
  const rows: DiffRow[] = [];
  let oldLine = 0;
  let newLine = 0;
  let inHunk = false;
  for (const raw of lines) {
    const line = raw.endsWith("\r") ? raw.slice(0, -1) : raw;
    const hunk = HUNK.exec(line);
    if (hunk) {
      oldLine = Number(hunk[1]);
      newLine = Number(hunk[2]);
      inHunk = true;
      rows.push({ kind: "hunk", text: line });
    } else if (line.startsWith("+++") || line.startsWith("---")) {
      // inside a hunk "--- x" is a removed line starting with "--"; git's file headers come before any hunk
      if (inHunk && line.startsWith("---")) rows.push({ kind: "remove", text: line.slice(1), oldNumber: oldLine++ });
      else if (inHunk) rows.push({ kind: "add", text: line.slice(1), newNumber: newLine++ });
      else rows.push({ kind: "file", text: line });
    } else if (!inHunk) {
      rows.push({ kind: "meta", text: line });
    } else if (line.startsWith("+")) {
      rows.push({ kind: "add", text: line.slice(1), newNumber: newLine++ });
    } else if (line.startsWith("-")) {
      rows.push({ kind: "remove", text: line.slice(1), oldNumber: oldLine++ });
    } else if (line.startsWith(" ")) {
      rows.push({ kind: "normal", text: line.slice(1), oldNumber: oldLine++, newNumber: newLine++ });
    } else if (line.startsWith("diff ")) {
      // the next file's header (a diff naming several files)
      inHunk = false;
      rows.push({ kind: "meta", text: line });
    } else {
      // "\ No newline at end of file" and anything git adds that is not a line of the file
      rows.push({ kind: "meta", text: line });
    }
  }
  return rows;
}
