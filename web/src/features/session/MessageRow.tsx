// One conversation entry. Rows are memoised on the message itself: an upsert
// replaces only the changed message's object, so only its row draws again.
import { memo, useCallback } from "react";
import type { Message } from "../../bridge/protocol";
import { MarkdownView } from "../markdown/MarkdownView";
import { useConversationActions } from "../tools/actions";
import type { ConversationMessage, SessionMetadata, ToolCall } from "../tools/types";
import { ToolView } from "../tools/ToolView";
import { t } from "../../text";
import { eventText } from "./logic";

export interface MessageRowProps {
  message: Message;
  sessionId: string;
  metadata: SessionMetadata | null;
}

const text = (m: Message, field: string) => (typeof m[field] === "string" ? (m[field] as string) : "");

export const MessageRow = memo(function MessageRow({ message, sessionId, metadata }: MessageRowProps) {
  const actions = useConversationActions();
  const onOption = useCallback((option: { title: string }) => void actions.sendMessage(sessionId, option.title).catch(() => {}), [actions, sessionId]);
  switch (message.kind) {
    case "user-text": {
      const shown = text(message, "displayText") || text(message, "text");
      const waiting = message.pending === true;
      return (
        <div className="msg msg-user" data-testid="msg-user" data-pending={waiting ? "" : undefined}>
          <div className="msg-bubble">
            <MarkdownView markdown={shown} onOption={onOption} onOpenUrl={actions.openUrl} />
          </div>
          {waiting && <WaitingMark />}
        </div>
      );
    }
    case "agent-text":
      return (
        <div className={`msg msg-agent${message.isThinking === true ? " msg-thinking" : ""}`} data-testid="msg-agent">
          <MarkdownView markdown={text(message, "text")} onOption={onOption} onOpenUrl={actions.openUrl} />
        </div>
      );
    case "tool-call": {
      const permission = (message.tool as ToolCall).permission;
      const pending = permission?.status === "pending";
      return (
        <div
          className="msg msg-tool"
          data-testid="msg-tool"
          data-permission-id={permission?.id}
          data-permission-pending={pending ? "" : undefined}
          title={pending ? t("sessionScreen.permissionKeys") : undefined}
        >
          <ToolView
            tool={message.tool as ToolCall}
            metadata={metadata}
            messages={(message.children as ConversationMessage[] | undefined) ?? []}
            sessionId={sessionId}
            messageId={message.id}
          />
        </div>
      );
    }
    case "agent-event":
      return (
        <div className="msg msg-event" data-testid="msg-event">
          {eventText(message.event)}
        </div>
      );
    default:
      return null;
  }
});

// Under a message the relay has not accepted yet: it is kept on this device and
// goes out (once) as soon as the relay answers.
function WaitingMark() {
  const label = t("sessionScreen.waitingToSend");
  return (
    <div className="msg-waiting" data-testid="msg-waiting" role="status" aria-label={label} title={label}>
      <svg viewBox="0 0 16 16" width="12" height="12" aria-hidden="true" focusable="false">
        <circle cx="8" cy="8" r="6.5" fill="none" stroke="currentColor" strokeWidth="1.5" />
        <path d="M8 4.5V8l2.5 1.5" fill="none" stroke="currentColor" strokeWidth="1.5" strokeLinecap="round" />
      </svg>
      <span aria-hidden="true">{label}</span>
    </div>
  );
}
