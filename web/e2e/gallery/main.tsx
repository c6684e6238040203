// Test page: the developer gallery, then every hostile input of the corpus in
// every place the conversation views show agent or tool data.
import { createRoot } from "react-dom/client";
import { Gallery } from "../../src/features/gallery/Gallery";
import { MarkdownView } from "../../src/features/markdown/MarkdownView";
import { ConversationActionsProvider, type ConversationActions } from "../../src/features/tools/actions";
import { ToolView } from "../../src/features/tools/ToolView";
import type { ToolCall } from "../../src/features/tools/types";
import { applyTheme, darkTheme, lightTheme } from "../../src/theme/theme";
import { htmlPayloads, linkPayloads, mermaidPayloads, safeLinks } from "./xss-corpus";
import { DiffView } from "../../src/features/tools/DiffView";
import { changedFiles, changedLongLine, longMessage } from "../../bench/inputs";

declare global {
  interface Window {
    __opened: string[];
    __sent: string[];
  }
}
window.__opened = [];
window.__sent = [];

const params = new URLSearchParams(location.search);
applyTheme(params.get("theme") === "dark" ? darkTheme : lightTheme);

const actions: ConversationActions = {
  allow: async () => {},
  deny: async () => {},
  setPermissionMode: async () => {},
  sendMessage: async (_, text) => void window.__sent.push(text),
  openUrl: (url) => void window.__opened.push(url),
  openMessage: () => {},
  settings: { showLineNumbersInToolViews: true, wrapLinesInDiffs: false, devModeEnabled: true },
};

const tool = (name: string, fields: Partial<ToolCall>): ToolCall => ({
  name,
  state: "completed",
  createdAt: 0,
  startedAt: null,
  completedAt: null,
  description: null,
  ...fields,
});

function Corpus() {
  return (
    <div data-corpus>
      {htmlPayloads.map((p, i) => (
        <div key={i} data-payload={i}>
          <MarkdownView
            markdown={[`# ${p}`, p, `**${p}**`, `- ${p}`, `1. ${p}`, "```html", p, "```", "```js", p, "```", `| a | ${p} |`, "|---|---|", `| ${p} | x |`, "<options>", `<option>${p}</option>`, "</options>"].join("\n")}
            onOpenUrl={actions.openUrl}
            onOption={() => {}}
          />
          <ToolView tool={tool("Mystery", { input: { payload: p }, result: p })} sessionId="s" messageId="m" />
          <ToolView tool={tool("Edit", { input: { file_path: p, old_string: `a ${p}`, new_string: `b ${p}` } })} />
          <ToolView tool={tool("CodexDiff", { input: { unified_diff: `+++ b/${p}\n@@ -1 +1 @@\n-${p}\n+${p} x` } })} />
          <ToolView tool={tool("execute", { title: `${p} [current working directory ${p}] (${p})` })} />
          <ToolView tool={tool("TodoWrite", { input: { todos: [{ content: p, status: "pending" }] } })} />
          <ToolView tool={tool("Mystery", { state: "error", result: `<tool_use_error>${p}</tool_use_error>` })} />
          <ToolView
            tool={tool("AskUserQuestion", { state: "running", input: { questions: [{ header: p, question: p, options: [{ label: p, description: p }] }] } })}
            sessionId="s"
          />
        </div>
      ))}
      <div data-links>
        <MarkdownView markdown={[...linkPayloads, ...safeLinks].map((url, i) => `[link ${i}](${url})`).join("\n")} onOpenUrl={actions.openUrl} />
      </div>
      <div data-mermaid>
        <MarkdownView markdown={mermaidPayloads.map((p) => "```mermaid\n" + p + "\n```").join("\n")} />
      </div>
    </div>
  );
}

// Benchmark cases: inputs made first, then mounted, so the page can watch the
// long tasks of showing them alone.
const benchInputs: Record<string, () => () => React.ReactElement> = {
  message: () => {
    const markdown = longMessage();
    return () => <MarkdownView markdown={markdown} />;
  },
  diff: () => {
    const texts = changedFiles();
    return () => <DiffView {...texts} />;
  },
  longline: () => {
    const texts = changedLongLine();
    return () => <DiffView {...texts} />;
  },
};
let prepared: (() => React.ReactElement) | null = null;
Object.assign(window, {
  __prepareBench: (name: string) => void (prepared = benchInputs[name]!()),
  __mountBench: () => {
    const host = document.createElement("div");
    document.body.appendChild(host);
    createRoot(host).render(prepared!());
  },
});

const view = params.get("view");
if (view !== "bench") {
  createRoot(document.getElementById("root")!).render(
    <ConversationActionsProvider value={actions}>{view === "corpus" ? <Corpus /> : <Gallery />}</ConversationActionsProvider>,
  );
}
