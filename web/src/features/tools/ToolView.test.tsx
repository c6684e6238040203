// @vitest-environment jsdom
import { act, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ConversationActionsProvider, type ConversationActions } from "./actions";
import { DiffView } from "./DiffView";
import { cardHeader, type ToolPresentation } from "./presentation";
import { ToolFullView } from "./ToolFullView";
import { ToolView } from "./ToolView";
import type { ConversationMessage, ToolCall } from "./types";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const call = (tool: Partial<ToolCall>): ToolCall => ({
  name: "Read",
  state: "completed",
  createdAt: 0,
  startedAt: null,
  completedAt: null,
  description: null,
  ...tool,
});

const known = (p: Partial<ToolPresentation> = {}): ToolPresentation => ({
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

function fakeActions(overrides: Partial<ConversationActions> = {}): ConversationActions & { log: unknown[][] } {
  const log: unknown[][] = [];
  return {
    log,
    allow: async (...args) => void log.push(["allow", ...args]),
    deny: async (...args) => void log.push(["deny", ...args]),
    setPermissionMode: async (...args) => void log.push(["mode", ...args]),
    sendMessage: async (...args) => void log.push(["send", ...args]),
    openUrl: (url) => void log.push(["open", url]),
    settings: { showLineNumbersInToolViews: false, wrapLinesInDiffs: false, devModeEnabled: false },
    ...overrides,
  };
}

let cleanup: (() => void) | null = null;
afterEach(() => {
  cleanup?.();
  cleanup = null;
});

async function render(node: ReactNode, actions: ConversationActions = fakeActions()): Promise<HTMLElement> {
  const container = document.createElement("div");
  document.body.appendChild(container);
  const root = createRoot(container);
  await act(async () => root.render(<ConversationActionsProvider value={actions}>{node}</ConversationActionsProvider>));
  cleanup = () => {
    act(() => root.unmount());
    container.remove();
  };
  return container;
}

const buttons = (view: HTMLElement) => [...view.querySelectorAll("button.permission-button")] as HTMLButtonElement[];

describe("cardHeader", () => {
  it.each<[string, ToolCall, ToolPresentation | null, string | null, Partial<ReturnType<typeof cardHeader>>]>([
    ["defaults for an unknown tool", call({ name: "Mystery" }), null, null, { title: "Mystery", icon: "construct-outline", minimal: false, mark: null }],
    ["unknown tool in a Gemini session", call({ name: "Mystery" }), null, "gemini", { minimal: true }],
    ["known tool in a Gemini session", call({ name: "Read" }), known(), "gemini", { minimal: false }],
    ["MCP tool", call({ name: "mcp__zelto__change_title" }), null, null, { title: "MCP: Zelto Change Title", icon: "extension-puzzle-outline", minimal: true }],
    ["catalogue title, status and icon", call({ name: "Read" }), known({ title: { key: "tools.names.readFile" }, status: { text: "a.ts" }, icon: "eye" }), null, { title: "Read File", status: "a.ts", icon: "eye" }],
    ["CodexBash reading", call({ name: "CodexBash", input: { parsed_cmd: [{ type: "read" }] } }), known({ icon: "terminal" }), null, { icon: "eye" }],
    ["running", call({ state: "running" }), null, null, { mark: "spinner" }],
    ["running without status", call({ state: "running" }), known({ noStatus: true }), null, { mark: null }],
    ["error", call({ state: "error", result: "boom" }), null, null, { mark: "error", minimal: false }],
    ["tool-use error is a refusal", call({ state: "error", result: "<tool_use_error>no</tool_use_error>" }), known({ minimal: false }), null, { mark: "refused", minimal: true, hideDefaultError: true }],
    ["denied", call({ state: "error", permission: { id: "p", status: "denied" } }), null, null, { mark: "refused" }],
  ])("%s", (_, tool, presentation, flavor, expected) => {
    expect(cardHeader(tool, presentation, flavor ? { flavor } : null)).toMatchObject(expected);
  });
});

describe("ToolView", () => {
  it("shows no body for a minimal Bash call, even on error, but keeps its permission footer", async () => {
    const tool = call({ name: "Bash", state: "error", result: "exit 1", input: { command: "ls" }, permission: { id: "p", status: "pending" } });
    const view = await render(<ToolView tool={tool} sessionId="s" presentation={known({ minimal: true })} />);
    expect(view.querySelector(".tool-body")).toBeNull();
    expect(buttons(view).map((b) => b.textContent)).toEqual(["Yes", "Yes, don't ask again for this tool", "No, and provide feedback"]);
  });

  it("answers a permission once, with the right call, and works again after a failure", async () => {
    let fail = true;
    const actions = fakeActions({
      allow: async (...args) => {
        actions.log.push(["allow", ...args]);
        if (fail) throw new Error("offline");
      },
    });
    const tool = call({ name: "Bash", state: "running", input: { command: "ls" }, permission: { id: "perm", status: "pending" } });
    const view = await render(<ToolView tool={tool} sessionId="s1" />, actions);
    await act(async () => buttons(view)[1]!.click());
    expect(actions.log).toEqual([["allow", "s1", "perm", { allowTools: ["Bash(ls)"] }]]);
    expect(buttons(view).every((b) => !b.disabled)).toBe(true);
    fail = false;
    await act(async () => buttons(view)[0]!.click());
    expect(actions.log[1]).toEqual(["allow", "s1", "perm", {}]);
  });

  it("allows all edits with the mode in the answer itself, so the switch cannot half-happen", async () => {
    const actions = fakeActions();
    const tool = call({ name: "Edit", state: "running", input: { old_string: "a", new_string: "b" }, permission: { id: "p", status: "pending" } });
    const view = await render(<ToolView tool={tool} sessionId="s" />, actions);
    await act(async () => buttons(view)[1]!.click());
    expect(actions.log).toEqual([["allow", "s", "p", { mode: "acceptEdits" }]]);
  });

  it("marks the given answer and leaves a canceled permission unmarked", async () => {
    const answered = call({ name: "Bash", input: { command: "ls" }, permission: { id: "p", status: "approved", allowedTools: ["Bash(ls)"] } });
    let view = await render(<ToolView tool={answered} sessionId="s" />);
    expect(buttons(view).map((b) => [b.classList.contains("permission-chosen"), b.classList.contains("permission-dimmed"), b.disabled])).toEqual([
      [false, true, true],
      [true, false, true],
      [false, true, true],
    ]);
    cleanup!();
    view = await render(<ToolView tool={{ ...answered, permission: { id: "p", status: "canceled" } }} sessionId="s" />);
    expect(buttons(view).every((b) => b.disabled && !b.className.includes("chosen") && !b.className.includes("dimmed"))).toBe(true);
  });

  it("lists the last three sub-agent calls and how many more", async () => {
    const child = (n: number): ConversationMessage => ({ kind: "tool-call", id: `c${n}`, createdAt: n, children: [], tool: call({ name: `Tool${n}` }) });
    const task = call({ name: "Task", state: "running" });
    let view = await render(<ToolView tool={task} messages={[child(1), child(2)]} />);
    expect([...view.querySelectorAll(".task-label")].map((e) => e.textContent)).toEqual(["Tool1", "Tool2"]);
    expect(view.querySelector(".task-more")).toBeNull();
    cleanup!();
    view = await render(<ToolView tool={task} messages={[1, 2, 3, 4, 5].map(child)} />);
    expect([...view.querySelectorAll(".task-label")].map((e) => e.textContent)).toEqual(["Tool3", "Tool4", "Tool5"]);
    expect(view.querySelector(".task-more")!.textContent).toBe("+2 more tools");
  });

  it("submits question answers as one message after allowing", async () => {
    const actions = fakeActions();
    const tool = call({
      name: "AskUserQuestion",
      state: "running",
      permission: { id: "p", status: "pending" },
      input: {
        questions: [
          { header: "Db", question: "Which?", options: [{ label: "Postgres" }, { label: "SQLite" }] },
          { header: "Extras", question: "Add?", multiSelect: true, options: [{ label: "Cache" }, { label: "Logs" }] },
        ],
      },
    });
    const view = await render(<ToolView tool={tool} sessionId="s" />, actions);
    expect(buttons(view)).toHaveLength(0);
    const inputs = [...view.querySelectorAll("input")] as HTMLInputElement[];
    const submit = view.querySelector("button.question-submit") as HTMLButtonElement;
    expect(submit.disabled).toBe(true);
    act(() => inputs[0]!.click());
    act(() => inputs[1]!.click());
    act(() => inputs[3]!.click());
    act(() => inputs[2]!.click());
    await act(async () => submit.click());
    expect(actions.log).toEqual([
      ["allow", "s", "p", {}],
      ["send", "s", "Db: SQLite\nExtras: Cache, Logs"],
    ]);
    expect(view.querySelector(".question-summary")!.textContent).toContain("Db: SQLite");
  });

  it("shows the generic body and the error box", async () => {
    let view = await render(<ToolView tool={call({ name: "Mystery", input: { a: 1 }, result: { ok: true } })} />);
    expect([...view.querySelectorAll(".tool-code")].map((e) => e.textContent)).toEqual(['{\n  "a": 1\n}', '{\n  "ok": true\n}']);
    cleanup!();
    view = await render(<ToolView tool={call({ name: "Mystery", state: "error", result: "it broke" })} />);
    expect(view.querySelector(".tool-error")!.textContent).toBe("it broke");
  });

  it("draws nothing for a hidden tool", async () => {
    const view = await render(<ToolView tool={call({})} presentation={known({ hidden: true })} />);
    expect(view.innerHTML).toBe("");
  });
});

describe("DiffView", () => {
  it("puts an @@ header before every hunk but the first", async () => {
    const old = Array.from({ length: 20 }, (_, i) => `line ${i + 1}`);
    const next = old.map((l, i) => (i === 0 || i === 19 ? `${l} changed` : l));
    const view = await render(<DiffView oldText={old.join("\n")} newText={next.join("\n")} />);
    expect([...view.querySelectorAll(".diff-hunk-header")].map((e) => e.textContent)).toEqual(["@@ -17,4 +17,4 @@"]);
    expect(view.querySelector(".diff-remove .diff-sign")!.textContent).toBe(" - ");
    expect(view.querySelector(".diff-remove .diff-number")!.textContent).toBe("  1");
  });

  it("computes a large diff after the first paint and then draws it", async () => {
    const old = Array.from({ length: 3000 }, (_, i) => `const value${i} = compute(${i});`);
    const next = old.map((l, i) => (i === 1500 ? "changed line" : l));
    const view = await render(<DiffView oldText={old.join("\n")} newText={next.join("\n")} />);
    await act(async () => new Promise((resolve) => setTimeout(resolve, 50)));
    expect([...view.querySelectorAll(".diff-line")].map((e) => e.querySelector(".diff-content")!.textContent)).toContain("changed line");
    expect(view.querySelector(".diff-pending")).toBeNull();
  });

  it("shows leading spaces as dots", async () => {
    const view = await render(<DiffView oldText={"  a  \n"} newText={"  b\n"} />);
    expect(view.querySelector(".diff-remove .diff-content")!.textContent).toBe("··a");
  });
});

describe("ToolFullView", () => {
  it.each<[string, ToolCall, string]>([
    ["output", call({ name: "Bash", input: { command: "ls" }, result: { stdout: "a\nb\n", stderr: " " } }), "$ ls\na\nb"],
    ["no output", call({ name: "Bash", input: { command: "true" }, result: "" }), "$ true\n[Command completed with no output]"],
    ["error", call({ name: "Bash", state: "error", input: { command: "x" }, result: "not found" }), "$ x\nnot found"],
  ])("Bash: %s", async (_, tool, text) => {
    const view = await render(<ToolFullView tool={tool} />);
    expect(view.querySelector(".terminal")!.textContent).toBe(text);
  });

  it("shows raw JSON only in developer mode", async () => {
    const tool = call({ name: "Mystery", input: {} });
    let view = await render(<ToolFullView tool={tool} />);
    expect(view.textContent).not.toContain("Raw JSON");
    expect(view.textContent).toContain("Tool completed successfully");
    cleanup!();
    const dev = fakeActions();
    dev.settings = { ...dev.settings, devModeEnabled: true };
    view = await render(<ToolFullView tool={tool} />, dev);
    expect(view.textContent).toContain("Raw JSON (Dev Mode)");
  });
});

vi.mock("../markdown/mermaid", () => ({ renderMermaid: async () => "" }));
