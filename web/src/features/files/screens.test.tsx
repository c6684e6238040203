// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { ChangedFile, ChangedFiles, FileSearchEntry } from "../../bridge/protocol";
import { click, dialogs, fakeCore, hello, mountApp, settle, type, type Handler, type Mounted } from "../../testing/fakeCore";
import { fileRoute } from "./routes";

const SESSION = "s1";
const status = { branch: "main", isDirty: true, modifiedCount: 1, untrackedCount: 1, stagedCount: 1, stagedLinesAdded: 0, stagedLinesRemoved: 0,
  unstagedLinesAdded: 3, unstagedLinesRemoved: 1, linesAdded: 3, linesRemoved: 1, linesChanged: 4, lastUpdatedAt: 1, upstreamBranch: "origin/main",
  aheadCount: 2, behindCount: 1, stashCount: 3 };
const signedIn = hello({ auth: { status: "signedIn", error: null }, store: { gitStatus: { [SESSION]: status } } });

let app: Mounted | null = null;
beforeEach(() => window.history.replaceState(null, "", "/"));
afterEach(() => {
  app?.unmount();
  app = null;
});

async function open(path: string, handlers: Record<string, Handler>) {
  window.history.replaceState(null, "", path);
  const core = fakeCore({ hello: signedIn, "git.refresh": () => ({}), ...handlers });
  app = await mountApp(core.client);
  return { core, app };
}

const item = (fullPath: string, status: ChangedFile["status"], isStaged: boolean, linesAdded = 0, linesRemoved = 0, oldPath?: string): ChangedFile => {
  const at = fullPath.lastIndexOf("/");
  return { fileName: fullPath.slice(at + 1), filePath: at < 0 ? "" : fullPath.slice(0, at), fullPath, status, isStaged, linesAdded, linesRemoved, ...(oldPath ? { oldPath } : {}) };
};
const changes = (stagedFiles: ChangedFile[], unstagedFiles: ChangedFile[], branch: string | null = "main"): { files: ChangedFiles } => ({
  files: { stagedFiles, unstagedFiles, branch, totalStaged: stagedFiles.length, totalUnstaged: unstagedFiles.length },
});
const entry = (fullPath: string): FileSearchEntry => {
  const folder = fullPath.endsWith("/");
  const trimmed = folder ? fullPath.slice(0, -1) : fullPath;
  const at = trimmed.lastIndexOf("/");
  return { fileName: trimmed.slice(at + 1) + (folder ? "/" : ""), filePath: at < 0 ? "" : trimmed.slice(0, at + 1), fullPath, fileType: folder ? "folder" : "file" };
};

const rows = (root: Element, testId: string) =>
  [...root.querySelectorAll(`[data-testid=${testId}] [data-testid=files-row]`)].map((r) => [
    r.getAttribute("data-path"),
    r.getAttribute("data-status"),
    r.querySelector(".files-row-sub")?.textContent,
  ]);

describe("the files screen", () => {
  it("lists staged and unstaged changes with counts, marks and the branch summary, and opens a file", async () => {
    const { app, core } = await open(`/session/${SESSION}/files`, {
      "git.changedFiles": () =>
        changes(
          [item("src/new name.ts", "renamed", true, 0, 0, "src/old.ts"), item("lib/a.ts", "modified", true, 4, 2)],
          [item("lib/a.ts", "modified", false, 1, 0), item("ünï/файл.md", "untracked", false)],
        ),
    });
    expect(app.q("files-branch")?.textContent).toBe("main↑ 2 ahead↓ 1 behind3 stashed");
    expect(app.q("files-summary")?.textContent).toContain("2 staged • 2 unstaged");
    expect(app.container.querySelector("[data-testid=files-staged] h2")?.textContent).toBe("Staged Changes (2)");
    expect(rows(app.container, "files-staged")).toEqual([
      ["src/new name.ts", "renamed", "src · from src/old.ts"],
      ["lib/a.ts", "modified", "lib • +4 -2"],
    ]);
    expect(rows(app.container, "files-unstaged")).toEqual([
      ["lib/a.ts", "modified", "lib • +1"],
      ["ünï/файл.md", "untracked", "ünï"],
    ]);
    expect(core.calls).not.toContain("git.searchFiles");
    await click(app.container.querySelector("[data-testid=files-unstaged] [data-path='ünï/файл.md']"));
    expect(window.location.pathname + window.location.search).toBe(fileRoute(SESSION, "ünï/файл.md"));
  });

  it("opens in search mode on a clean tree, keeps only the latest answer while typing, and shows the empty states", async () => {
    const waiting: ((v: { entries: FileSearchEntry[] }) => void)[] = [];
    const { app, core } = await open(`/session/${SESSION}/files`, {
      "git.changedFiles": () => changes([], [], null),
      "git.searchFiles": () => new Promise((resolve) => waiting.push(resolve)),
    });
    expect(app.q("files-branch")?.textContent).toBe("detached HEAD↑ 2 ahead↓ 1 behind3 stashed");
    expect(app.q("files-searching")?.textContent).toBe("Searching files...");
    expect(core.params["git.searchFiles"]).toEqual([{ sessionId: SESSION, query: "", limit: 100 }]);

    // three keystrokes while the first search runs: one follow-up call, with the last text
    await type(app.q("files-search"), "r");
    await type(app.q("files-search"), "re");
    await type(app.q("files-search"), "rea");
    await act(async () => waiting.shift()!({ entries: [entry("src/"), entry("src/main.ts")] }));
    await settle();
    expect(core.params["git.searchFiles"]).toHaveLength(2);
    expect((core.params["git.searchFiles"][1] as { query: string }).query).toBe("rea");
    await act(async () => waiting.shift()!({ entries: [entry("README.md"), entry("src/")] }));
    await settle();
    expect(app.container.querySelector("[data-testid=files-results] h2")?.textContent).toBe("Search Results (2)");
    expect([...app.container.querySelectorAll("[data-testid=files-result]")].map((r) => [r.getAttribute("data-path"), r.querySelector(".files-row-sub")?.textContent])).toEqual([
      ["README.md", "Project root"],
      ["src/", "Project root"],
    ]);

    // a folder narrows the search to what is inside it
    await click(app.container.querySelector("[data-testid=files-result][data-path='src/']"));
    expect((app.q("files-search") as HTMLInputElement).value).toBe("'src/");
    await act(async () => waiting.shift()!({ entries: [] }));
    await settle();
    expect(app.q("files-no-results")?.textContent).toBe("No files foundTry a different search term");

    await type(app.q("files-search"), "");
    await act(async () => waiting.shift()!({ entries: [] }));
    await settle();
    expect(app.q("files-no-results")?.textContent).toBe("No files in project");
  });

  it("shows the not-a-repository state, and a failed load with a way to try again", async () => {
    let fail = true;
    const { app } = await open(`/session/${SESSION}/files`, {
      "git.changedFiles": () => {
        if (fail) throw new Error("timeout");
        return { files: null };
      },
    });
    expect(app.q("files-error")?.textContent).toBe("Could not load the changesTry again");
    fail = false;
    await click(app.q("files-error")!.querySelector("button"));
    expect(app.q("files-not-repo")?.textContent).toBe("Not a git repositoryThis directory is not under git version control");
    expect(app.q("files-summary")).toBeNull();
  });
});

describe("the file screen", () => {
  it("shows a file of a known binary kind without asking the machine", async () => {
    const { app, core } = await open(fileRoute(SESSION, "assets/logo.png"), {});
    expect(app.q("file-binary")?.textContent).toBe("IMGBinary FileCannot display binary file contentlogo.png");
    expect(core.calls.filter((c) => c.startsWith("git."))).toEqual([]);
  });

  it("opens on the diff with line numbers, switches to the highlighted file, and shows a binary answer", async () => {
    const diff = "diff --git a/a.ts b/a.ts\n--- a/a.ts\n+++ b/a.ts\n@@ -1,2 +1,2 @@\n const a = 1;\n-old();\n+next();\n";
    const { app, core } = await open(fileRoute(SESSION, "src/--output=x ü.ts"), {
      "git.loadFile": () => ({ binary: false, text: "const a = 1;\nnext();\n", diff }),
    });
    expect(core.params["git.loadFile"]).toEqual([{ sessionId: SESSION, path: "src/--output=x ü.ts" }]);
    expect(app.q("file-path")?.textContent).toBe("src/--output=x ü.ts");
    expect(app.q("file-screen")?.getAttribute("data-tab")).toBe("diff");
    expect(app.q("file-tabs")?.textContent).toBe("DiffFile");
    const lines = [...app.container.querySelectorAll("[data-testid=file-diff] .diff-line")];
    expect(lines.map((l) => [l.getAttribute("data-kind"), l.textContent])).toEqual([
      ["meta", "diff --git a/a.ts b/a.ts"],
      ["file", "--- a/a.ts"],
      ["file", "+++ b/a.ts"],
      ["hunk", "@@ -1,2 +1,2 @@"],
      ["normal", "11 const a = 1;"],
      ["remove", "2-old();"],
      ["add", "2+next();"],
    ]);
    await click(app.q("file-tab-file"));
    expect(app.q("file-text")?.textContent).toBe("12const a = 1;\nnext();");
    expect(app.q("file-text")?.querySelector(".md-token")).not.toBeNull();
  });

  it.each([
    [{ binary: true }, "file-binary", "Binary File"],
    [{ binary: false, text: "" }, "file-empty", "File is empty"],
    [{ binary: false }, "file-no-changes", "No changes to display"],
  ])("answers %j with its state", async (answer, testId, text) => {
    const { app } = await open(fileRoute(SESSION, "notes"), { "git.loadFile": () => answer });
    expect(app.q(testId)?.textContent).toContain(text);
    expect(app.q("file-tabs")).toBeNull();
  });

  it("reports a read error in a dialog and on the screen", async () => {
    const { app } = await open(fileRoute(SESSION, "gone.txt"), { "git.loadFile": () => ({ binary: false, error: "File does not exist" }) });
    expect(app.q("file-error")?.textContent).toBe("ErrorFile does not exist");
    expect(dialogs(app.container)).toEqual([["Error", "File does not exist", "OK"]]);
  });
});
