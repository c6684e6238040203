// Compact bodies of the tool cards, by tool name.
import type { ComponentType } from "react";
import { t } from "../../text";
import { MarkdownView } from "../markdown/MarkdownView";
import { trimIdent } from "../markdown/parse";
import { useConversationActions } from "./actions";
import { ToolDiffView } from "./DiffView";
import { ToolIcon, Spinner } from "./icons";
import { lastEntries, parseCodexDiff, parseExecuteTitle } from "./parsers";
import { presentationOf, uiText } from "./presentation";
import { QuestionView } from "./QuestionView";
import { isRecord, type ConversationMessage, type SessionMetadata, type ToolCall, type ToolMessage } from "./types";
import "./tools.css";

export interface ToolBodyProps {
  tool: ToolCall;
  metadata?: SessionMetadata | null;
  messages: ConversationMessage[];
  sessionId?: string | null;
}

const str = (value: unknown): string => (typeof value === "string" ? value : "");

function NumberedDiff({ oldText, newText }: { oldText: string; newText: string }) {
  const { settings } = useConversationActions();
  const numbered = settings.showLineNumbersInToolViews;
  return <ToolDiffView oldText={oldText} newText={newText} showLineNumbers={numbered} showPlusMinusSymbols={numbered} />;
}

function EditBody({ tool }: ToolBodyProps) {
  const input = isRecord(tool.input) ? tool.input : {};
  return <NumberedDiff oldText={trimIdent(str(input.old_string))} newText={trimIdent(str(input.new_string))} />;
}

function WriteBody({ tool }: ToolBodyProps) {
  const content = isRecord(tool.input) && typeof tool.input.content === "string" ? tool.input.content : "<no contents>";
  return <NumberedDiff oldText="" newText={content} />;
}

export function readEdits(input: unknown): { old_string: string; new_string: string; replace_all: boolean }[] {
  if (!isRecord(input) || !Array.isArray(input.edits)) return [];
  return input.edits.filter(isRecord).map((e) => ({ old_string: str(e.old_string), new_string: str(e.new_string), replace_all: e.replace_all === true }));
}

function MultiEditBody({ tool }: ToolBodyProps) {
  const { settings } = useConversationActions();
  const edits = readEdits(tool.input);
  if (edits.length === 0) return null;
  return (
    <div className={`multi-edit${settings.wrapLinesInDiffs ? "" : " multi-edit-scroll"}`}>
      {edits.map((edit, i) => (
        <NumberedDiff key={i} oldText={trimIdent(edit.old_string)} newText={trimIdent(edit.new_string)} />
      ))}
    </div>
  );
}

/** Old and new text of an agent-client-protocol edit, wherever the agent put them. */
export function acpEditTexts(tool: ToolCall): { oldText: string; newText: string } {
  const fromContent = Array.isArray(tool.content) && isRecord(tool.content[0]) ? tool.content[0] : null;
  if (fromContent) return { oldText: str(fromContent.oldText), newText: str(fromContent.newText) };
  const fromInput = Array.isArray(tool.input) && isRecord(tool.input[0]) ? tool.input[0] : null;
  if (fromInput) return { oldText: str(fromInput.oldText), newText: str(fromInput.newText) };
  const input = isRecord(tool.input) ? tool.input : {};
  return { oldText: str(input.oldText ?? input.old_string), newText: str(input.newText ?? input.new_string) };
}

function AcpEditBody({ tool }: ToolBodyProps) {
  const { oldText, newText } = acpEditTexts(tool);
  return <NumberedDiff oldText={trimIdent(oldText)} newText={trimIdent(newText)} />;
}

function CodexDiffBody({ tool }: ToolBodyProps) {
  const diff = parseCodexDiff(isRecord(tool.input) ? str(tool.input.unified_diff) : "");
  return (
    <div>
      {diff.fileName && <div className="tool-file-name">{diff.fileName}</div>}
      <NumberedDiff oldText={diff.oldText} newText={diff.newText} />
    </div>
  );
}

interface Todo {
  content: string;
  status: string;
}

export function readTodos(tool: ToolCall): Todo[] {
  const list = (value: unknown): Todo[] | null =>
    Array.isArray(value) ? value.filter(isRecord).map((x) => ({ content: str(x.content), status: str(x.status) })) : null;
  const fromResult = isRecord(tool.result) ? list(tool.result.newTodos) : null;
  return fromResult ?? (isRecord(tool.input) ? list(tool.input.todos) : null) ?? [];
}

function TodoBody({ tool }: ToolBodyProps) {
  const todos = readTodos(tool);
  if (todos.length === 0) return null;
  return (
    <div className="todo-list">
      {todos.map((todo, i) => (
        <div key={i} className={`todo todo-${todo.status}`}>
          <span className="todo-box">{todo.status === "completed" ? "☑" : "☐"}</span>
          <span className="todo-text">{todo.content}</span>
        </div>
      ))}
    </div>
  );
}

function PlanBody({ tool }: ToolBodyProps) {
  const { openUrl } = useConversationActions();
  const plan = isRecord(tool.input) && typeof tool.input.plan === "string" ? tool.input.plan : "<empty>";
  return <MarkdownView markdown={plan} onOpenUrl={openUrl} />;
}

/** A sub-agent's calls as the Task card lists them. */
export function taskCalls(messages: ConversationMessage[]): ToolMessage[] {
  return messages.filter((m): m is ToolMessage => m.kind === "tool-call" && ["running", "completed", "error"].includes(m.tool.state));
}

function TaskBody({ messages }: ToolBodyProps) {
  const { shown, more } = lastEntries(taskCalls(messages));
  if (shown.length === 0) return null;
  return (
    <div className="task-list">
      {shown.map((m) => {
        const p = presentationOf(m.tool);
        const label = uiText(p?.description) ?? uiText(p?.title) ?? m.tool.name;
        return (
          <div key={m.id} className="task-item">
            {m.tool.state === "running" ? <Spinner scale={0.6} /> : <ToolIcon name={m.tool.state === "completed" ? "check" : "close"} size={14} className={`task-${m.tool.state}`} />}
            <span className="task-label">{label}</span>
          </div>
        );
      })}
      {more > 0 && <div className="task-more">{t("tools.taskView.moreTools", { count: more })}</div>}
    </div>
  );
}

function ExecuteBody({ tool }: ToolBodyProps) {
  const title = tool.title ?? (isRecord(tool.input) && typeof tool.input.title === "string" ? tool.input.title : null) ?? tool.description;
  const { command, cwd, description } = parseExecuteTitle(title);
  if (!command) return null;
  return (
    <div className="execute">
      <pre className="tool-code">{command}</pre>
      {cwd && (
        <div className="execute-cwd">
          <ToolIcon name="folder" size={13} /> {cwd}
        </div>
      )}
      {description && <div className="execute-description">{description}</div>}
    </div>
  );
}

function QuestionBody({ tool, sessionId }: ToolBodyProps) {
  return <QuestionView tool={tool} sessionId={sessionId} />;
}

export const toolViewRegistry: Record<string, ComponentType<ToolBodyProps>> = {
  Edit: EditBody,
  MultiEdit: MultiEditBody,
  Write: WriteBody,
  edit: AcpEditBody,
  CodexDiff: CodexDiffBody,
  TodoWrite: TodoBody,
  ExitPlanMode: PlanBody,
  exit_plan_mode: PlanBody,
  Task: TaskBody,
  AskUserQuestion: QuestionBody,
  execute: ExecuteBody,
};

export function getToolViewComponent(name: string): ComponentType<ToolBodyProps> | null {
  return Object.hasOwn(toolViewRegistry, name) ? toolViewRegistry[name]! : null;
}
