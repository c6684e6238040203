// Every session of the account, newest first, one card per local day.
import { useMemo } from "react";
import { useCoreState } from "../../core/state";
import { useNavigateToSession } from "../../nav/router";
import { t } from "../../text";
import { Avatar } from "../../ui/avatar/Avatar";
import { dayCaption, localDay, sessionAvatarId, sessionFlavor, sessionName, sessionSubtitle } from "./display";
import { historyRuns } from "./listModel";
import "./sessions.css";

export function SessionHistoryScreen() {
  const sessions = useCoreState((s) => s.store.sessions);
  const ready = useCoreState((s) => s.store.isDataReady);
  const open = useNavigateToSession();
  const runs = useMemo(() => (ready ? historyRuns(Object.values(sessions), localDay) : []), [sessions, ready]);
  if (runs.length === 0)
    return (
      <div className="empty-main" data-testid="history-empty">
        {t("sessionHistory.empty")}
      </div>
    );
  const today = localDay(Date.now());
  return (
    <div className="grouped-list session-history" data-testid="session-history">
      {runs.map((run) => (
        <section key={run.day}>
          <div className="session-list-header">{dayCaption(run.day, today)}</div>
          <div className="history-card">
            {run.sessions.map((s) => (
              <button key={s.id} className="session-card-row" onClick={() => open(s.id)} data-testid="history-row" data-session-id={s.id}>
                <Avatar id={sessionAvatarId(s)} size={48} flavor={sessionFlavor(s)} />
                <span className="row-body">
                  <span className="session-row-name one-line">{sessionName(s)}</span>
                  <span className="session-row-path one-line">{sessionSubtitle(s)}</span>
                </span>
              </button>
            ))}
          </div>
        </section>
      ))}
    </div>
  );
}
