// A plain view of the account's sessions as the core groups them: the active
// ones first, then the others under day headers. The full list screen with
// avatars, swipe actions and machine details comes with its own work.
import type { Session } from "../../bridge/protocol";
import { useMemo } from "react";
import { useCoreState } from "../../core/state";
import { sessionListRows } from "../../core/store";
import { t } from "../../text";
import "./sessions.css";

function sessionName(session: Session): string {
  const meta = session.metadata ?? {};
  const summary = meta.summary as { text?: unknown } | undefined;
  if (typeof summary?.text === "string" && summary.text.trim()) return summary.text;
  const path = typeof meta.path === "string" ? meta.path : "";
  const base = path.split("/").filter(Boolean).pop();
  return base ?? session.id;
}

function sessionState(session: Session): { text: string; kind: string } {
  const requests = (session.agentState as { requests?: Record<string, unknown> } | null)?.requests;
  if (session.active && requests && Object.keys(requests).length > 0)
    return { text: t("status.permissionRequired"), kind: "permission" };
  if (session.active && session.thinking) return { text: t("sessionInfo.thinking"), kind: "thinking" };
  if (session.active) return { text: t("status.online"), kind: "online" };
  return { text: t("status.offline"), kind: "offline" };
}

function SessionRow({ session }: { session: Session }) {
  const state = sessionState(session);
  const path = typeof session.metadata?.path === "string" ? session.metadata.path : "";
  return (
    <li className="session-row" data-testid="session-row" data-session-id={session.id}>
      <div className="session-row-name">{sessionName(session)}</div>
      <div className="session-row-detail">
        <span className={`session-state session-state-${state.kind}`}>{state.text}</span>
        {path && <span className="session-row-path">{path}</span>}
      </div>
    </li>
  );
}

export function SessionList() {
  // Only the parts the list shows: a change elsewhere in the store leaves it alone.
  const sessions = useCoreState((s) => s.store.sessions);
  const listView = useCoreState((s) => s.store.sessionListViewData);
  const isDataReady = useCoreState((s) => s.store.isDataReady);
  const rows = useMemo(() => sessionListRows({ sessions, sessionListViewData: listView, isDataReady }), [sessions, listView, isDataReady]);
  if (!rows) return <div className="session-list-note">{t("common.loading")}</div>;
  if (rows.length === 0) return <div className="session-list-note">{t("sessionHistory.empty")}</div>;
  return (
    <div className="session-list" data-testid="session-list">
      {rows.map((row) => {
        if (row.type === "header")
          return (
            <div key={`h:${row.title}`} className="session-list-header">
              {row.title}
            </div>
          );
        if (row.type === "active-sessions")
          return (
            <ul key="active" className="session-group session-group-active" data-testid="active-sessions">
              {row.sessions.map((s) => (
                <SessionRow key={s.id} session={s} />
              ))}
            </ul>
          );
        return (
          <ul key={row.session.id} className="session-group">
            <SessionRow session={row.session} />
          </ul>
        );
      })}
    </div>
  );
}
