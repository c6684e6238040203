import { describe, expect, it } from "vitest";
import { lastEntries, parseCodexDiff, parseExecuteTitle, parseToolUseError } from "./parsers";
import { chosenButton, isDimmed, permissionButtons, permissionForm, type PermissionButtonId } from "./permission";
import type { ToolPermission } from "./types";

describe("parseCodexDiff", () => {
  it("rebuilds both texts and the file name from a git diff", () => {
    const diff = [
      "diff --git a/src/app.ts b/src/app.ts",
      "index 83db48f..bf269f4 100644",
      "--- a/src/app.ts",
      "+++ b/src/app.ts",
      "@@ -1,4 +1,4 @@",
      " keep",
      "-old",
      "+new",
      "",
      " tail",
      "\\ No newline at end of file",
    ].join("\n");
    expect(parseCodexDiff(diff)).toEqual({ fileName: "src/app.ts", oldText: "keep\nold\n\ntail", newText: "keep\nnew\n\ntail" });
  });

  it("reads lines that look like headers inside a hunk as content", () => {
    const diff = ["--- a/notes.md", "+++ b/notes.md", "@@ -1,3 +1,3 @@", "---- rule", "+++ plus", " index 3", "@@ -9 +9 @@", "-diff --git x", "+new file mode z"].join("\n");
    expect(parseCodexDiff(diff)).toEqual({ fileName: "notes.md", oldText: "--- rule\nindex 3\ndiff --git x", newText: "++ plus\nindex 3\nnew file mode z" });
  });

  it("finds the next file's headers after a hunk is used up", () => {
    const diff = ["+++ first.txt", "@@ -1 +1 @@", "-a", "+b", "diff --git a/x b/x", "--- a/x", "+++ b/x", "@@ -1 +1 @@", "-c", "+d"].join("\n");
    expect(parseCodexDiff(diff)).toEqual({ fileName: "first.txt", oldText: "a\nc", newText: "b\nd" });
  });

  it("ignores everything before the first hunk and works without counts", () => {
    expect(parseCodexDiff("+ not content\n- nor this\n@@\n-x\n+y\n--y")).toEqual({ fileName: null, oldText: "x\n-y", newText: "y" });
    expect(parseCodexDiff("")).toEqual({ fileName: null, oldText: "", newText: "" });
  });
});

describe("parseExecuteTitle", () => {
  it.each([
    ["ls -la [current working directory /home/me/project] (List files)", { command: "ls -la", cwd: "/home/me/project", description: "List files" }],
    ["npm test [current working directory /a [b]]", { command: "npm test", cwd: "/a [b]", description: null }],
    ["echo (hi) [current working directory /x] (Say (loudly) hi)", { command: "echo (hi)", cwd: "/x", description: "Say (loudly) hi" }],
    ["make build", { command: "make build", cwd: null, description: null }],
    // a bracket at the very start belongs to the command
    [" [x] y", { command: "[x] y", cwd: null, description: null }],
    ["", { command: null, cwd: null, description: null }],
    [null, { command: null, cwd: null, description: null }],
  ])("%j", (title, expected) => {
    expect(parseExecuteTitle(title)).toEqual(expected);
  });
});

describe("parseToolUseError", () => {
  it.each([
    ["<tool_use_error>\n  File not found\n</tool_use_error>", { isToolUseError: true, errorMessage: "File not found" }],
    ["before <tool_use_error>a</tool_use_error> <tool_use_error>b</tool_use_error>", { isToolUseError: true, errorMessage: "a" }],
    ["<tool_use_error>unclosed", { isToolUseError: false, errorMessage: null }],
    [{ error: "<tool_use_error>x</tool_use_error>" }, { isToolUseError: false, errorMessage: null }],
  ])("%j", (result, expected) => {
    expect(parseToolUseError(result)).toEqual(expected);
  });
});

describe("lastEntries", () => {
  it.each([
    [[1, 2], [1, 2], 0],
    [[1, 2, 3], [1, 2, 3], 0],
    [[1, 2, 3, 4, 5], [3, 4, 5], 2],
    [[], [], 0],
  ])("%j", (entries, shown, more) => {
    expect(lastEntries(entries)).toEqual({ shown, more });
  });
});

describe("permission footer", () => {
  it("chooses the form and the buttons", () => {
    expect(permissionForm("Bash", { flavor: "codex" })).toBe("codex");
    expect(permissionForm("CodexBash", null)).toBe("codex");
    expect(permissionForm("Bash", { flavor: "claude" })).toBe("claude");
    const ids = (name: string) => permissionButtons("claude", name, {}).map((b) => b.id);
    expect(ids("Edit")).toEqual(["yes", "allowAllEdits", "no"]);
    expect(ids("Read")).toEqual(["yes", "forTool", "no"]);
    expect(ids("")).toEqual(["yes", "no"]);
    expect(permissionButtons("claude", "Bash", { command: "ls" })[1]!.params).toEqual({ allowTools: ["Bash(ls)"] });
    expect(permissionButtons("claude", "Bash", {})[1]!.params).toEqual({ allowTools: ["Bash"] });
    expect(permissionButtons("codex", "x", {}).map((b) => [b.method, b.params.decision])).toEqual([
      ["session.allow", "approved"],
      ["session.allow", "approved_for_session"],
      ["session.deny", "abort"],
    ]);
  });

  const permission = (p: Partial<ToolPermission>): ToolPermission => ({ id: "p", status: "approved", ...p });
  it.each<[string, "claude" | "codex", ToolPermission, string, unknown, PermissionButtonId | null]>([
    ["plain yes", "claude", permission({}), "Read", {}, "yes"],
    ["all edits", "claude", permission({ mode: "acceptEdits" }), "Edit", {}, "allowAllEdits"],
    ["tool allowed", "claude", permission({ allowedTools: ["Read"] }), "Read", {}, "forTool"],
    ["bash by command", "claude", permission({ allowedTools: ["Bash(ls)"] }), "Bash", { command: "ls" }, "forTool"],
    ["other bash command", "claude", permission({ allowedTools: ["Bash(ls)"] }), "Bash", { command: "rm" }, "yes"],
    ["denied", "claude", permission({ status: "denied" }), "Read", {}, "no"],
    ["canceled", "claude", permission({ status: "canceled" }), "Read", {}, null],
    ["pending", "claude", permission({ status: "pending" }), "Read", {}, null],
    ["codex yes", "codex", permission({}), "x", {}, "yes"],
    ["codex session", "codex", permission({ decision: "approved_for_session" }), "x", {}, "forSession"],
    ["codex stop", "codex", permission({ status: "denied", decision: "abort" }), "x", {}, "stop"],
    ["codex canceled", "codex", permission({ status: "canceled" }), "x", {}, null],
  ])("%s", (_, form, p, tool, input, expected) => {
    expect(chosenButton(form, p, tool, input)).toBe(expected);
  });

  it("fades the answers not given", () => {
    const faded = (form: "claude" | "codex", chosen: PermissionButtonId | null, ids: PermissionButtonId[]) => ids.filter((id) => isDimmed(form, id, chosen));
    expect(faded("claude", "no", ["yes", "forTool", "no"])).toEqual(["yes", "forTool"]);
    expect(faded("claude", "forTool", ["yes", "forTool", "no"])).toEqual(["yes", "no"]);
    expect(faded("claude", null, ["yes", "forTool", "no"])).toEqual([]);
    expect(faded("codex", "forSession", ["yes", "forSession", "stop"])).toEqual(["yes", "stop"]);
  });
});
