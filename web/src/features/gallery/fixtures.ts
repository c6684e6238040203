// Sample conversation content for the developer gallery: every block kind and
// every tool view in every state.
import type { ToolPresentation } from "../tools/presentation";
import type { ConversationMessage, ToolCall } from "../tools/types";

export const markdownSample = [
  "# Level one",
  "## Level two with `code`",
  "### Level three",
  "#### Level four",
  "Plain text with **bold**, *italic*, `inline code` and a [link](https://example.com/docs#intro).",
  "A second line stays its own block; [a bad link](javascript:alert(1)) stays text.",
  "---",
  "- first bullet",
  "- second bullet with **bold**",
  "3. numbered three",
  "7. numbered seven",
  "```typescript",
  "export async function load(id: string): Promise<Record<string, number>> {",
  "  const rows = await db.query(`select * from t where id = ${id}`); // fetch",
  "  return rows.reduce((acc, r) => ({ ...acc, [r.key]: r.value * 2 }), {});",
  "}",
  "```",
  "```",
  "no language: a very long line that has to scroll sideways rather than wrap, ".repeat(3),
  "```",
  "| File | Lines | Note |",
  "|------|------:|------|",
  "| src/app.ts | 120 | entry |",
  "| src/empty.ts | | (no lines) |",
  "readme.md | 4 | no leading bar |",
  "```mermaid",
  "graph TD",
  "  A[Start] --> B{Choice}",
  "  B -->|yes| C[Do it]",
  "  B -->|no| D[Skip]",
  "```",
  "```mermaid",
  "graph TD;;; this is not valid -->",
  "```",
  "Which should I do next?",
  "<options>",
  "<option>Run the tests</option>",
  "<option>Open a pull request</option>",
  "</options>",
].join("\n");

const base = { createdAt: Date.now() - 12_000, startedAt: null, completedAt: null, description: null } as const;

export const presentation = (p: Partial<ToolPresentation>): ToolPresentation => ({
  known: true,
  title: null,
  icon: null,
  minimal: null,
  hideDefaultError: false,
  noStatus: false,
  hidden: false,
  subtitle: null,
  description: null,
  status: null,
  ...p,
});

export interface ToolFixture {
  label: string;
  tool: ToolCall;
  presentation?: ToolPresentation;
  children?: ConversationMessage[];
  flavor?: string;
}

const edit = { file_path: "/repo/src/app.ts", old_string: "  const a = 1;\n  return a;", new_string: "  const a = 2;\n  log(a);\n  return a;" };
const child = (n: number, state: ToolCall["state"]): ConversationMessage => ({
  kind: "tool-call",
  id: `child-${n}`,
  createdAt: n,
  children: [],
  tool: { ...base, name: "Read", state, input: { file_path: `/repo/file${n}.ts` } },
});

export const toolFixtures: ToolFixture[] = [
  { label: "Edit running", tool: { ...base, name: "Edit", state: "running", input: edit }, presentation: presentation({ title: { key: "tools.names.editFile" }, icon: "file-diff", subtitle: { text: "src/app.ts" } }) },
  { label: "Edit waiting for permission", tool: { ...base, name: "Edit", state: "running", input: edit, permission: { id: "p1", status: "pending" } }, presentation: presentation({ title: { key: "tools.names.editFile" }, icon: "file-diff" }) },
  { label: "Edit allowed for all edits", tool: { ...base, name: "Edit", state: "completed", input: edit, permission: { id: "p2", status: "approved", mode: "acceptEdits" } }, presentation: presentation({ title: { key: "tools.names.editFile" }, icon: "file-diff" }) },
  { label: "Bash denied", tool: { ...base, name: "Bash", state: "error", input: { command: "rm -rf build" }, permission: { id: "p3", status: "denied" } }, presentation: presentation({ title: { key: "tools.names.terminal" }, icon: "terminal", minimal: true }) },
  { label: "Bash waiting for permission", tool: { ...base, name: "Bash", state: "running", input: { command: "npm test" }, permission: { id: "p4", status: "pending" } }, presentation: presentation({ title: { key: "tools.names.terminal" }, icon: "terminal", minimal: true, subtitle: { text: "npm test" } }) },
  { label: "Codex permission", tool: { ...base, name: "CodexBash", state: "running", input: { command: ["ls"], parsed_cmd: [{ type: "read" }] }, permission: { id: "p5", status: "pending" } }, flavor: "codex" },
  { label: "Read completed", tool: { ...base, name: "Read", state: "completed", input: { file_path: "/repo/a.ts" }, result: "file text" }, presentation: presentation({ title: { key: "tools.names.readFile" }, icon: "eye", minimal: true }) },
  { label: "Unknown tool error", tool: { ...base, name: "Mystery", state: "error", input: { q: 1 }, result: "Something failed badly" } },
  { label: "Tool-use error (refusal)", tool: { ...base, name: "Read", state: "error", result: "<tool_use_error>File does not exist.</tool_use_error>" }, presentation: presentation({ title: { key: "tools.names.readFile" } }) },
  { label: "Unknown tool completed", tool: { ...base, name: "Mystery", state: "completed", input: { query: "x" }, result: { rows: 2 } } },
  { label: "Write", tool: { ...base, name: "Write", state: "completed", input: { file_path: "/repo/new.txt", content: "hello\nworld\n" } } },
  { label: "MultiEdit", tool: { ...base, name: "MultiEdit", state: "completed", input: { file_path: "/repo/a.ts", edits: [{ old_string: "a", new_string: "b" }, { old_string: "let x = 1;", new_string: "let x = 2;", replace_all: true }] } } },
  { label: "CodexDiff", tool: { ...base, name: "CodexDiff", state: "completed", input: { unified_diff: "diff --git a/x.md b/x.md\n--- a/x.md\n+++ b/x.md\n@@ -1,3 +1,3 @@\n # Title\n---- old rule\n+++ new plus\n keep" } } },
  { label: "TodoWrite", tool: { ...base, name: "TodoWrite", state: "completed", input: { todos: [{ content: "Write parser", status: "completed" }, { content: "Write views", status: "in_progress" }, { content: "Benchmarks", status: "pending" }] } } },
  { label: "ExitPlanMode", tool: { ...base, name: "ExitPlanMode", state: "running", input: { plan: "## Plan\n1. Parse\n2. Render\n- check **all** cases" } } },
  { label: "Task with 5 calls", tool: { ...base, name: "Task", state: "running", input: { description: "Explore" } }, children: [child(1, "completed"), child(2, "completed"), child(3, "error"), child(4, "completed"), child(5, "running")] },
  { label: "execute", tool: { ...base, name: "execute", state: "completed", title: "ls -la [current working directory /home/me/project] (List files)" } },
  { label: "AskUserQuestion", tool: { ...base, name: "AskUserQuestion", state: "running", permission: { id: "p6", status: "pending" }, input: { questions: [{ header: "Database", question: "Which database?", options: [{ label: "Postgres", description: "server" }, { label: "SQLite" }] }, { header: "Extras", question: "Add any?", multiSelect: true, options: [{ label: "Cache" }, { label: "Logs" }] }] } } },
  { label: "MCP tool", tool: { ...base, name: "mcp__zelto__change_title", state: "completed", input: { title: "x" } } },
];

export const diffSample = {
  oldText: Array.from({ length: 24 }, (_, i) => `    line ${i + 1}: value = compute(${i});`).join("\n"),
  newText: Array.from({ length: 24 }, (_, i) => (i === 2 ? `    line 3: value = computeFast(2);` : i === 20 ? `  line 21: value = compute(20); // changed` : `    line ${i + 1}: value = compute(${i});`)).join("\n"),
};

/** Large enough to be computed in a worker. */
export const largeDiffSample = (() => {
  const old = Array.from({ length: 3000 }, (_, i) => `  entry ${i}: value = compute(${i}, "item-${i}");`);
  const next = old.map((line, i) => (i === 1500 ? "  entry 1500: value = replaced();" : line));
  return { oldText: old.join("\n"), newText: next.join("\n") };
})();
