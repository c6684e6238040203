// The session list of the signed-in root view: live sessions grouped by
// project and machine, then ended sessions under day captions. Rows are
// virtualised and memoised by their session record, so a status change of
// one session draws one row again.
import { memo, useCallback, useEffect, useMemo, useState, type PointerEvent, type MouseEvent } from "react";
import type { Session } from "../../bridge/protocol";
import { useCoreState } from "../../core/state";
import { sessionListRows } from "../../core/store";
import { isSessionScreen } from "../../app/routes";
import { useNavigation } from "../../nav/router";
import { t } from "../../text";
import { Avatar } from "../../ui/avatar/Avatar";
import { useWindowLayout } from "../../ui/layout/useWindowSize";
import { gitLines, hasDraft, sessionAvatarId, sessionFlavor, sessionName, sessionStatus, sessionSubtitle, todoCounter, type SessionStatus } from "./display";
import { Glyph } from "./glyphs";
import { buildRows, type ListRow, type ProjectGroup } from "./listModel";
import { VirtualList } from "./VirtualList";
import "./sessions.css";

/** Counts row renders, for the speed benchmark; nothing reads it in the app. */
export const renderCounter = { rows: 0 };

let minuteListeners = new Set<() => void>();
let minuteTimer: ReturnType<typeof setInterval> | null = null;
/** The time, refreshed once a minute for the "last seen" texts that show. */
function useNow(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const tick = () => setNow(Date.now());
    minuteListeners.add(tick);
    minuteTimer ??= setInterval(() => minuteListeners.forEach((l) => l()), 60_000);
    return () => {
      minuteListeners.delete(tick);
      if (minuteListeners.size === 0 && minuteTimer) {
        clearInterval(minuteTimer);
        minuteTimer = null;
        minuteListeners = new Set();
      }
    };
  }, []);
  return now;
}

/** What the banner above the list offers; the update and changelog sources report here. */
export interface BannerState {
  updateReady: boolean;
  unreadChangelog: boolean;
}
const NO_BANNER: BannerState = { updateReady: false, unreadChangelog: false };

export function SessionList({ banner = NO_BANNER }: { banner?: BannerState }) {
  // Only the parts the list shows: a change elsewhere in the store leaves it alone.
  const sessions = useCoreState((s) => s.store.sessions);
  const listView = useCoreState((s) => s.store.sessionListViewData);
  const isDataReady = useCoreState((s) => s.store.isDataReady);
  const machines = useCoreState((s) => s.store.machines);
  const compact = useCoreState((s) => s.settings.compactSessionView === true);
  const hideInactive = useCoreState((s) => s.settings.hideInactiveSessions === true);
  const { device } = useWindowLayout();
  const nav = useNavigation();
  const wide = device === "tablet";
  const path = nav.current.split("?")[0];
  const selectedId = wide && isSessionScreen(path) ? decodeURIComponent(path.slice("/session/".length)) : null;

  // Stable between navigations, so the memoised rows are not drawn again for a new callback.
  const open = nav.navigateToSession;
  const push = nav.push;
  const openFiles = useCallback((id: string) => push(`/session/${encodeURIComponent(id)}/files`), [push]);
  const showBanner = banner.updateReady || banner.unreadChangelog;
  const rows = useMemo(() => {
    const grouped = sessionListRows({ sessions, sessionListViewData: listView, isDataReady });
    return grouped && buildRows(grouped, machines, { compact, hideInactive, banner: showBanner });
  }, [sessions, listView, isDataReady, machines, compact, hideInactive, showBanner]);

  useFirstPaintMark(rows);

  if (!rows) return null;
  if (rows.length === 0) return wide ? <EmptySessionsWide /> : <EmptyMainScreen />;

  const render = (row: ListRow) => {
    switch (row.kind) {
      case "banner":
        return <UpdateBanner banner={banner} onChangelog={() => push("/changelog")} />;
      case "caption":
        return <div className="session-list-header">{row.title}</div>;
      case "project":
        return <ProjectHeader project={row.project} compact={row.compact} onFiles={openFiles} />;
      case "active":
        return <ActiveRow session={row.session} compact={row.compact} first={row.first} last={row.last} machineId={row.machineId} selected={row.session.id === selectedId} wide={wide} onOpen={open} />;
      case "ended":
        return <EndedRow session={row.session} top={row.top} bottom={row.bottom} selected={row.session.id === selectedId} wide={wide} onOpen={open} />;
    }
  };
  return <VirtualList rows={rows} render={render} className="session-list" testId="session-list" bottomPadding={128} />;
}

let listShown = false;
/**
 * Marks the first frame of this page load that drew session rows, for the
 * start-up measurement: the frame's callback runs before its paint, the task
 * queued there after it.
 */
function useFirstPaintMark(rows: ListRow[] | null | undefined) {
  const hasSessions = rows?.some((r) => r.kind === "active" || r.kind === "ended") === true;
  useEffect(() => {
    if (listShown || !hasSessions) return;
    listShown = true;
    performance.mark("session-list-rendered");
    requestAnimationFrame(() => setTimeout(() => performance.mark("session-list-shown"), 0));
  }, [hasSessions]);
}

/** Press-in opens in the wide layout so the detail pane follows at once; a click (or a key) elsewhere. */
function openHandlers(id: string, wide: boolean, onOpen: (id: string) => void) {
  return {
    onPointerDown: (e: PointerEvent) => {
      if (wide && e.button === 0) onOpen(id);
    },
    onClick: (e: MouseEvent) => {
      if (!wide || e.detail === 0) onOpen(id);
    },
  };
}

function StatusDot({ status, size = 7 }: { status: SessionStatus; size?: number }) {
  return <span className={`status-dot ${status.pulsing ? "pulsing" : ""}`} style={{ width: size, height: size, backgroundColor: status.color }} />;
}

const ProjectHeader = memo(function ProjectHeader({ project, compact, onFiles }: { project: ProjectGroup; compact: boolean; onFiles: (sessionId: string) => void }) {
  const git = useCoreState((s) => s.store.gitStatus[project.first.id]);
  const lines = gitLines(git);
  return (
    <div className="project-header" data-testid="project-header" data-path={project.path}>
      {compact && <Avatar id={sessionAvatarId(project.first)} size={24} flavor={sessionFlavor(project.first)} />}
      <span className="project-path">{project.displayPath}</span>
      {lines && (
        <button className="git-lines" onClick={() => onFiles(project.first.id)} data-testid="git-lines" aria-label={t("common.files")}>
          {lines.added > 0 && <span className="git-added">+{lines.added}</span>}
          {lines.removed > 0 && <span className="git-removed">-{lines.removed}</span>}
        </button>
      )}
    </div>
  );
});

interface RowProps {
  session: Session;
  selected: boolean;
  wide: boolean;
  onOpen: (id: string) => void;
}

const ActiveRow = memo(function ActiveRow({ session, compact, first, last, machineId, selected, wide, onOpen }: RowProps & { compact: boolean; first: boolean; last: boolean; machineId: string }) {
  renderCounter.rows++;
  const now = useNow();
  const status = sessionStatus(session, now);
  const draft = hasDraft(session);
  const todos = todoCounter(session);
  const cls = `session-card-row active-row ${compact ? "compact" : ""} ${first ? "top" : ""} ${last ? "last" : ""} ${selected ? "selected" : ""}`;
  const common = { className: cls, "data-testid": "session-row", "data-session-id": session.id, "data-machine-id": machineId, "data-state": status.state, "aria-current": selected || undefined, ...openHandlers(session.id, wide, onOpen) };
  if (compact)
    return (
      <button {...common}>
        <span className="compact-mark">
          {status.state === "waiting" && draft ? (
            <Glyph name="pencil" size={14} />
          ) : status.state === "permission_required" || status.state === "thinking" ? (
            <StatusDot status={status} />
          ) : status.state === "waiting" ? (
            <span className="status-dot idle" />
          ) : null}
        </span>
        <span className="session-row-name two-lines">{sessionName(session)}</span>
      </button>
    );
  return (
    <button {...common}>
      <Avatar id={sessionAvatarId(session)} size={48} monochrome={!status.connected} flavor={sessionFlavor(session)} />
      <span className="row-body">
        <span className="session-row-name two-lines">{sessionName(session)}</span>
        <span className="row-status">
          <StatusDot status={status} />
          <span className={`session-state session-state-${status.state}`} style={{ color: status.color }} data-testid="row-status">
            {status.text}
          </span>
          <span className="row-status-right">
            {draft && <Glyph name="pencil" size={14} data-testid="row-draft" />}
            {todos && (
              <span className="todo-count" data-testid="row-todos">
                <Glyph name="bulb" size={14} />
                {todos.done}/{todos.total}
              </span>
            )}
          </span>
        </span>
      </span>
    </button>
  );
});

const EndedRow = memo(function EndedRow({ session, top, bottom, selected, wide, onOpen }: RowProps & { top: boolean; bottom: boolean }) {
  renderCounter.rows++;
  const now = useNow();
  const status = sessionStatus(session, now);
  return (
    <button
      className={`session-card-row ended-row ${top ? "top" : ""} ${bottom ? "bottom" : ""} ${selected ? "selected" : ""}`}
      data-testid="session-row"
      data-session-id={session.id}
      data-state={status.state}
      aria-current={selected || undefined}
      {...openHandlers(session.id, wide, onOpen)}
    >
      <span className="avatar-with-draft">
        <Avatar id={sessionAvatarId(session)} size={48} monochrome={!status.connected} flavor={sessionFlavor(session)} />
        {hasDraft(session) && (
          <span className="draft-badge" data-testid="row-draft">
            <Glyph name="pencil" size={10} />
          </span>
        )}
      </span>
      <span className="row-body">
        <span className="session-row-name one-line">{sessionName(session)}</span>
        <span className="session-row-path one-line">{sessionSubtitle(session)}</span>
        <span className="row-status">
          <StatusDot status={status} />
          <span className={`session-state session-state-${status.state}`} style={{ color: status.color }} data-testid="row-status">
            {status.text}
          </span>
        </span>
      </span>
    </button>
  );
});

function UpdateBanner({ banner, onChangelog }: { banner: BannerState; onChangelog: () => void }) {
  const update = banner.updateReady;
  return (
    <div className="update-banner-wrap">
      <button className="update-banner" data-testid="update-banner" onClick={update ? () => window.location.reload() : onChangelog}>
        <span className="row-body">
          <span className="session-row-name">{t(update ? "updateBanner.updateAvailable" : "updateBanner.whatsNew")}</span>
          <span className="session-row-path">{t(update ? "updateBanner.pressToApply" : "updateBanner.seeLatest")}</span>
        </span>
        <Glyph name={update ? "download" : "chevron"} size={20} />
      </button>
    </div>
  );
}

function EmptyMainScreen() {
  return (
    <div className="empty-main" data-testid="empty-narrow">
      <div className="empty-title">{t("components.emptyMainScreen.readyToCode")}</div>
      <div className="empty-terminal mono">
        <div>$ npm i -g quorvel</div>
        <div>$ quorvel</div>
      </div>
    </div>
  );
}

function EmptySessionsWide() {
  const anyOnline = useCoreState((s) => Object.values(s.store.machines).some((m) => m.active));
  const nav = useNavigation();
  return (
    <div className="empty-wide" data-testid="empty-wide">
      <Glyph name="terminal" size={64} />
      <div className="empty-title">{t("sessionList.noActiveSessions")}</div>
      {anyOnline ? (
        <>
          <div className="empty-text">{t("sessionList.startOnConnected")}</div>
          <button className="button" onClick={() => nav.push("/new")}>
            {t("newSession.title")}
          </button>
        </>
      ) : (
        <div className="empty-text">{t("sessionList.openTerminal")}</div>
      )}
    </div>
  );
}
