// Pieces the session screens share: the session and its machine from the
// store, the conversation actions, the avatar and the deleted view.
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { Machine, Session } from "../../bridge/protocol";
import { useCore, useCoreState, useLocalSettings, useSettings } from "../../core/state";
import { useNavigation } from "../../nav/router";
import { t } from "../../text";
import { bridgeActions, ConversationActionsProvider } from "../tools/actions";
import type { SessionMetadata } from "../tools/types";
import { metadataOf, sessionAvatarId, sessionName, sessionStatus, THINKING_VERBS, type SessionState } from "./logic";
import "./session.css";

export function useSession(id: string): { ready: boolean; session: Session | null; machine: Machine | null } {
  const ready = useCoreState((s) => s.store.isDataReady);
  const session = useCoreState((s) => s.store.sessions[id] ?? null);
  const machineId = session && typeof session.metadata?.machineId === "string" ? session.metadata.machineId : null;
  const machine = useCoreState((s) => (machineId ? (s.store.machines[machineId] ?? null) : null));
  return { ready, session, machine };
}

/**
 * The session's metadata, kept as the same object while its content is the same:
 * a session changes often (thinking, activity) and the rows that get the
 * metadata must not draw again for that.
 */
export function useStableMetadata(session: Session | null): SessionMetadata | null {
  const held = useRef<{ text: string; value: SessionMetadata | null }>({ text: "null", value: null });
  const text = JSON.stringify(session?.metadata ?? null);
  if (text !== held.current.text) held.current = { text, value: (session?.metadata as SessionMetadata | null) ?? null };
  return held.current.value;
}

/** The conversation actions of the session screens, with messages opening their detail screen. */
export function SessionActions({ children }: { children: ReactNode }) {
  const { client } = useCore();
  const nav = useNavigation();
  const { showLineNumbersInToolViews, wrapLinesInDiffs } = useSettings();
  const { devModeEnabled } = useLocalSettings();
  const push = nav.push;
  const actions = useMemo(
    () =>
      bridgeActions(client, { showLineNumbersInToolViews, wrapLinesInDiffs, devModeEnabled }, (sessionId, messageId) =>
        push(`/session/${encodeURIComponent(sessionId)}/message/${encodeURIComponent(messageId)}`),
      ),
    [client, showLineNumbersInToolViews, wrapLinesInDiffs, devModeEnabled, push],
  );
  return <ConversationActionsProvider value={actions}>{children}</ConversationActionsProvider>;
}

const FLAVOR_BADGE: Record<string, string> = { claude: "C", codex: "X", gemini: "G" };

/** A placeholder avatar: the name's first letter on a colour taken from the avatar id. */
export function SessionAvatar({ session, size }: { session: Session; size: number }) {
  const id = sessionAvatarId(session);
  let hash = 0;
  for (let i = 0; i < id.length; i++) hash = (hash * 31 + id.charCodeAt(i)) | 0;
  const hue = Math.abs(hash) % 360;
  const online = sessionStatus(session).isConnected;
  const flavor = metadataOf(session).flavor;
  const badge = typeof flavor === "string" ? FLAVOR_BADGE[flavor] : FLAVOR_BADGE.claude;
  const letter = (sessionName(session).trim()[0] ?? "?").toUpperCase();
  return (
    <span
      className={`session-avatar${online ? "" : " session-avatar-mono"}`}
      style={{ width: size, height: size, fontSize: size * 0.45, background: `hsl(${hue} 55% 50%)` }}
      aria-hidden
    >
      {letter}
      {badge && <span className="session-avatar-badge">{badge}</span>}
    </span>
  );
}

export function DeletedView() {
  return (
    <div className="session-center" data-testid="session-deleted">
      <svg width="48" height="48" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="1.6" aria-hidden>
        <path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6" />
      </svg>
      <div className="session-center-title">{t("errors.sessionDeleted")}</div>
      <div className="session-center-text">{t("errors.sessionDeletedDescription")}</div>
    </div>
  );
}

export function Spinner() {
  return <div className="spinner small" role="progressbar" aria-label={t("common.loading")} />;
}

export async function copyText(text: string): Promise<void> {
  if (!navigator.clipboard) throw new Error("no clipboard");
  await navigator.clipboard.writeText(text);
}

const randomVerb = () => THINKING_VERBS[Math.floor(Math.random() * THINKING_VERBS.length)];

/** A thinking verb, drawn again only when the session's state changes. */
export function useThinkingVerb(state: SessionState): string {
  const [verb, setVerb] = useState(randomVerb);
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    setVerb(randomVerb());
  }, [state]);
  return verb;
}
