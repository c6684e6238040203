import type { ComponentType } from "react";
import { t } from "../../text";
import { useConversationActions } from "./actions";
import { CommandView } from "./CommandView";
import { DiffView } from "./DiffView";
import { trimIdent } from "../markdown/parse";
import { isRecord, type ConversationMessage, type SessionMetadata, type ToolCall } from "./types";
import { resultText } from "./ToolView";
import { readEdits } from "./views";
import "./tools.css";

export interface ToolFullViewProps {
  tool: ToolCall;
  metadata?: SessionMetadata | null;
  messages?: ConversationMessage[];
}

const str = (value: unknown): string => (typeof value === "string" ? value : "");

function BashFull({ tool }: ToolFullViewProps) {
  const command = isRecord(tool.input) ? str(tool.input.command) : "";
  let stdout: string | null = null;
  let stderr: string | null = null;
  let error: string | null = null;
  if (tool.state === "completed") {
    if (typeof tool.result === "string") stdout = tool.result;
    else if (isRecord(tool.result)) {
      stdout = typeof tool.result.stdout === "string" ? tool.result.stdout : null;
      stderr = typeof tool.result.stderr === "string" ? tool.result.stderr : null;
    } else if (tool.result !== undefined) stdout = JSON.stringify(tool.result);
  } else if (tool.state === "error" && typeof tool.result === "string") {
    error = tool.result;
  }
  return <CommandView command={command} stdout={stdout} stderr={stderr} error={error} hideEmptyOutput={tool.state !== "completed"} />;
}

function EditFull({ tool }: ToolFullViewProps) {
  const input = isRecord(tool.input) ? tool.input : {};
  return <DiffView oldText={trimIdent(str(input.old_string))} newText={trimIdent(str(input.new_string))} showLineNumbers showPlusMinusSymbols />;
}

function MultiEditFull({ tool }: ToolFullViewProps) {
  const edits = readEdits(tool.input);
  return (
    <div className="multi-edit-full">
      {edits.map((edit, i) => (
        <section key={i} className="multi-edit-section">
          <div className="multi-edit-heading">
            {t("tools.multiEdit.editNumber", { index: i + 1, total: edits.length })}
            {edit.replace_all && <span className="multi-edit-badge">{t("tools.multiEdit.replaceAll")}</span>}
          </div>
          <DiffView oldText={trimIdent(edit.old_string)} newText={trimIdent(edit.new_string)} showLineNumbers showPlusMinusSymbols />
        </section>
      ))}
    </div>
  );
}

export const toolFullViewRegistry: Record<string, ComponentType<ToolFullViewProps>> = {
  Bash: BashFull,
  Edit: EditFull,
  MultiEdit: MultiEditFull,
};

export function getToolFullViewComponent(name: string): ComponentType<ToolFullViewProps> | null {
  return Object.hasOwn(toolFullViewRegistry, name) ? toolFullViewRegistry[name]! : null;
}

function Section({ title, children }: { title: string; children: React.ReactNode }) {
  return (
    <section className="tool-full-section">
      <div className="tool-section-title">{title}</div>
      {children}
    </section>
  );
}

export function ToolFullView({ tool, metadata, messages = [] }: ToolFullViewProps) {
  const { settings } = useConversationActions();
  const Registered = getToolFullViewComponent(tool.name);
  return (
    <div className="tool-full">
      {Registered ? (
        <Registered tool={tool} metadata={metadata} messages={messages} />
      ) : (
        <>
          {tool.description && (
            <Section title={t("tools.fullView.description")}>
              <div className="tool-full-text">{tool.description}</div>
            </Section>
          )}
          <Section title={t("tools.fullView.inputParams")}>
            <pre className="tool-code">{JSON.stringify(tool.input ?? null, null, 2)}</pre>
          </Section>
          {tool.state === "completed" && tool.result !== undefined && (
            <Section title={t("tools.fullView.output")}>
              <pre className="tool-code">{resultText(tool.result)}</pre>
            </Section>
          )}
          {tool.state === "error" && tool.result !== undefined && (
            <Section title={t("tools.fullView.error")}>
              <pre className="tool-code tool-error">{resultText(tool.result)}</pre>
            </Section>
          )}
          {tool.state === "completed" && tool.result === undefined && (
            <Section title={t("tools.fullView.completed")}>
              <div className="tool-full-text">{t("tools.fullView.noOutput")}</div>
            </Section>
          )}
        </>
      )}
      {settings.devModeEnabled && (
        <Section title={t("tools.fullView.rawJsonDevMode")}>
          <pre className="tool-code">
            {JSON.stringify(
              {
                name: tool.name,
                state: tool.state,
                description: tool.description,
                input: tool.input,
                result: tool.result,
                createdAt: tool.createdAt,
                startedAt: tool.startedAt,
                completedAt: tool.completedAt,
                permission: tool.permission,
                messages,
              },
              null,
              2,
            )}
          </pre>
        </Section>
      )}
    </div>
  );
}
