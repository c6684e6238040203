import { useCallback, useEffect, useMemo, useRef, useSyncExternalStore } from "react";
import type { Message } from "../../bridge/protocol";
import { t } from "../../text";
import type { SessionMetadata } from "../tools/types";
import { MessageRow } from "./MessageRow";
import { messageFocus } from "./messageFocus";
import { permissionFocus } from "./permissionKeys";
import { VirtualList, type VirtualListHandle } from "./VirtualList";

export interface ChatListProps {
  sessionId: string;
  /** Newest first, as the core sends them. */
  messages: readonly Message[];
  metadata: SessionMetadata | null;
  controlledByUser: boolean;
  showThinking: boolean;
  /** Asks for older messages; called as the reader nears the first one shown. */
  onNearStart?: () => void;
}

const keyOf = (m: Message) => m.id;

/** Thinking messages are shown only with experiments on. */
export function displayedMessages(messages: readonly Message[], showThinking: boolean): Message[] {
  const shown: Message[] = [];
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (!showThinking && m.kind === "agent-text" && m.isThinking === true) continue;
    shown.push(m);
  }
  return shown;
}

export function ChatList({ sessionId, messages, metadata, controlledByUser, showThinking, onNearStart }: ChatListProps) {
  const items = useMemo(() => displayedMessages(messages, showThinking), [messages, showThinking]);
  const renderItem = useCallback((m: Message) => <MessageRow message={m} sessionId={sessionId} metadata={metadata} />, [sessionId, metadata]);
  const list = useRef<VirtualListHandle>(null);
  const focusTarget = useSyncExternalStore(permissionFocus.subscribe, permissionFocus.get);

  // A jump to a waiting request: bring its card into view and put the keyboard focus on it.
  useEffect(() => {
    if (!focusTarget) return;
    const message = items.find((m) => m.kind === "tool-call" && (m.tool as { permission?: { id?: string } } | undefined)?.permission?.id === focusTarget);
    if (!message) return;
    permissionFocus.set(null);
    list.current?.scrollToKey(message.id);
    // The row is drawn after the scroll; a bounded number of frames is enough, and harmless if the screen goes.
    let tries = 0;
    const focus = () => {
      const card = [...document.querySelectorAll<HTMLElement>("[data-permission-id]")].find((e) => e.dataset.permissionId === focusTarget);
      const button = card?.querySelector<HTMLButtonElement>(".permission-footer button:not(:disabled)");
      if (button) button.focus({ preventScroll: true });
      else if (tries++ < 30) requestAnimationFrame(focus);
    };
    requestAnimationFrame(focus);
  }, [focusTarget, items]);

  // A search result: scroll its message into view once it is in the list, and mark it for a moment.
  const messageTarget = useSyncExternalStore(messageFocus.subscribe, messageFocus.get);
  useEffect(() => {
    if (!messageTarget || messageTarget.sessionId !== sessionId) return;
    if (!items.some((m) => m.id === messageTarget.messageId)) {
      // Further back than the pages held so far: ask for the next one; this runs again when it lands.
      onNearStart?.();
      return;
    }
    messageFocus.set(null);
    list.current?.scrollToKey(messageTarget.messageId);
    let tries = 0;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const mark = () => {
      const row = [...document.querySelectorAll<HTMLElement>("[data-vkey]")].find((e) => e.dataset.vkey === messageTarget.messageId);
      if (!row) {
        if (tries++ < 30) requestAnimationFrame(mark);
        return;
      }
      row.dataset.found = "true";
      timer = setTimeout(() => delete row.dataset.found, 2000);
    };
    requestAnimationFrame(mark);
    return () => clearTimeout(timer);
  }, [messageTarget, items, sessionId, onNearStart]);

  // Start-up measurements read when a conversation first became visible on this screen: the
  // frame's callback runs before its paint, the task queued there after it.
  const shown = useRef(false);
  useEffect(() => {
    if (shown.current || items.length === 0) return;
    shown.current = true;
    requestAnimationFrame(() => setTimeout(() => performance.mark("conversation-shown"), 0));
  }, [items.length]);

  return (
    <VirtualList
      handle={list}
      className="chat-list"
      label={t("common.message")}
      items={items}
      keyOf={keyOf}
      renderItem={renderItem}
      onNearStart={onNearStart}
      header={<div className="chat-top-spacer" />}
      footer={
        controlledByUser ? (
          <div className="chat-controlled" data-testid="controlled-by-user">
            {t("sessionScreen.controlledByUser")}
          </div>
        ) : null
      }
    />
  );
}
