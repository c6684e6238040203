import { useEffect, useState } from "react";
import { t } from "../../text";
import { useConversationActions } from "./actions";
import { ToolIcon, Spinner } from "./icons";
import { parseToolUseError } from "./parsers";
import { PermissionFooter } from "./PermissionFooter";
import { cardHeader, elapsedSeconds, presentationOf, type ToolPresentation } from "./presentation";
import type { ConversationMessage, SessionMetadata, ToolCall } from "./types";
import { getToolViewComponent } from "./views";
import "./tools.css";

export interface ToolViewProps {
  tool: ToolCall;
  metadata?: SessionMetadata | null;
  messages?: ConversationMessage[];
  sessionId?: string | null;
  messageId?: string | null;
  onPress?: () => void;
  /** The catalogue's view of the call; read from the call when not given. */
  presentation?: ToolPresentation | null;
}

export const resultText = (result: unknown): string => (typeof result === "string" ? result : JSON.stringify(result, null, 2) ?? "");

function Elapsed({ since }: { since: number }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  return <span className="tool-elapsed">{`${elapsedSeconds(since, now).toFixed(1)}s`}</span>;
}

export function ErrorBox({ result }: { result: unknown }) {
  const { isToolUseError, errorMessage } = parseToolUseError(result);
  if (isToolUseError && errorMessage) {
    return (
      <div className="tool-error tool-use-error">
        <ToolIcon name="warning" size={14} />
        <span>{errorMessage}</span>
      </div>
    );
  }
  return <pre className="tool-error">{resultText(result)}</pre>;
}

function GenericBody({ tool }: { tool: ToolCall }) {
  return (
    <div className="tool-generic">
      {tool.input !== undefined && (
        <section>
          <div className="tool-section-title">{t("toolView.input")}</div>
          <pre className="tool-code">{JSON.stringify(tool.input, null, 2)}</pre>
        </section>
      )}
      {tool.state === "completed" && tool.result !== undefined && (
        <section>
          <div className="tool-section-title">{t("toolView.output")}</div>
          <pre className="tool-code">{resultText(tool.result)}</pre>
        </section>
      )}
    </div>
  );
}

export function ToolView({ tool, metadata, messages = [], sessionId, messageId, onPress, presentation }: ToolViewProps) {
  const actions = useConversationActions();
  const header = cardHeader(tool, presentation ?? presentationOf(tool), metadata);
  if (header.hidden) return null;

  const refused = tool.permission?.status === "denied" || tool.permission?.status === "canceled";
  const failed = tool.state === "error" && tool.result !== undefined && !refused;
  const Body = getToolViewComponent(tool.name);
  let body: React.ReactNode = null;
  if (!header.minimal) {
    if (Body) {
      body = (
        <>
          <Body tool={tool} metadata={metadata} messages={messages} sessionId={sessionId} />
          {failed && !header.hideDefaultError && <ErrorBox result={tool.result} />}
        </>
      );
    } else if (failed && !parseToolUseError(tool.result).isToolUseError) {
      body = <ErrorBox result={tool.result} />;
    } else {
      body = <GenericBody tool={tool} />;
    }
  }

  const press = onPress ?? (sessionId && messageId && actions.openMessage ? () => actions.openMessage!(sessionId, messageId) : undefined);
  const headerContent = (
    <>
      <ToolIcon name={header.icon} className="tool-icon" />
      <span className="tool-titles">
        <span className="tool-title">
          {header.title}
          {header.status && <span className="tool-status">{` ${header.status}`}</span>}
        </span>
        {header.subtitle && <span className="tool-subtitle">{header.subtitle}</span>}
      </span>
      {tool.state === "running" && <Elapsed since={tool.createdAt} />}
      {header.mark === "spinner" && <Spinner scale={0.8} />}
      {header.mark === "refused" && <ToolIcon name="remove-circle" className="tool-mark-refused" />}
      {header.mark === "error" && <ToolIcon name="alert-circle" className="tool-mark-error" />}
    </>
  );

  return (
    <div className={`tool-card tool-state-${tool.state}`} data-tool={tool.name}>
      {press ? (
        <button type="button" className="tool-header tool-header-pressable" onClick={press}>
          {headerContent}
        </button>
      ) : (
        <div className="tool-header">{headerContent}</div>
      )}
      {body && <div className="tool-body">{body}</div>}
      {tool.permission && sessionId && tool.name !== "AskUserQuestion" && (
        <PermissionFooter permission={tool.permission} sessionId={sessionId} toolName={tool.name} toolInput={tool.input} metadata={metadata} />
      )}
    </div>
  );
}
