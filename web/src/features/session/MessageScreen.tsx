// One message in full: a tool call with its whole view, or a text as plain text.
import { useEffect } from "react";
import { useLoadOlderMessages, useSessionMessages } from "../../core/state";
import { useNavigation } from "../../nav/router";
import type { ScreenProps } from "../../nav/routes";
import { t } from "../../text";
import { AppHeader } from "../../ui/AppHeader";
import { ToolIcon, Spinner as ToolSpinner } from "../tools/icons";
import { cardHeader, presentationOf } from "../tools/presentation";
import { ToolFullView } from "../tools/ToolFullView";
import type { ConversationMessage, ToolCall } from "../tools/types";
import { SessionActions, Spinner, useSession } from "./shared";

export function MessageScreen({ params }: ScreenProps) {
  const nav = useNavigation();
  const { session } = useSession(params.id);
  const { messages, isLoaded, hasOlder } = useSessionMessages(params.id);
  const loadOlder = useLoadOlderMessages(params.id);
  const message = messages.find((m) => m.id === params.messageId) ?? null;
  // An older message is looked for page by page; gone only once the start is reached.
  const gone = isLoaded && !message && !hasOlder;
  const back = nav.back;
  useEffect(() => {
    if (gone) back();
  }, [gone, back]);
  useEffect(() => {
    if (!message && hasOlder) loadOlder();
  }, [message, hasOlder, loadOlder, messages]);

  if (!session || !message)
    return (
      <div className="session-screen">
        <AppHeader title={t("common.message")} onBack={nav.back} backTitle={t("common.back")} />
        <div className="session-center">
          <Spinner />
        </div>
      </div>
    );

  if (message.kind === "tool-call") {
    const tool = message.tool as ToolCall;
    // Without the session's metadata, so paths are shown in full.
    const header = cardHeader(tool, presentationOf(tool), null);
    const mark =
      tool.state === "running" ? <ToolSpinner scale={0.9} /> : tool.state === "completed" ? <span className="mark-ok">✓</span> : <span className="mark-error">✕</span>;
    return (
      <SessionActions>
        <div className="session-screen" data-testid="message-screen">
          <AppHeader
            title={
              <span className="message-tool-title">
                <ToolIcon name={header.icon} />
                <span className="app-header-title">{header.title}</span>
              </span>
            }
            subtitle={header.subtitle}
            onBack={nav.back}
            backTitle={t("common.back")}
            right={mark}
          />
          <div className="message-body">
            <ToolFullView tool={tool} metadata={null} messages={(message.children as ConversationMessage[] | undefined) ?? []} />
          </div>
        </div>
      </SessionActions>
    );
  }

  const text = message.kind === "user-text" || message.kind === "agent-text" ? String(message.text ?? "") : "";
  return (
    <div className="session-screen" data-testid="message-screen">
      <AppHeader title={t("common.message")} onBack={nav.back} backTitle={t("common.back")} />
      <div className="message-body">{text && <div className="message-plain">{text}</div>}</div>
    </div>
  );
}

export default MessageScreen;
