// One machine: its name and presence, a launcher for new sessions in a
// folder, its daemon, its recent sessions and its facts.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { Machine } from "../../bridge/protocol";
import { useCore, useCoreState } from "../../core/state";
import { useNavigation, useNavigateToSession } from "../../nav/router";
import type { ScreenProps } from "../../nav/routes";
import { t } from "../../text";
import { AppHeader } from "../../ui/AppHeader";
import { Modal } from "../../ui/Modal";
import { pathRelativeToHome, sessionName, sessionSubtitle } from "../sessions/display";
import { Glyph } from "../sessions/glyphs";
import { daemonStatus, dateTime, knownFolders, machineHome, machineSessions, machineTitle, renamedMetadata, resolveLaunchPath } from "./machine";
import "./machine.css";

const ONLINE = "#34C759";
const OFFLINE = "#999";
const FOLDERS_SHOWN = 5;

export function MachineScreen({ params }: ScreenProps) {
  const machineId = params.id ?? "";
  const machine = useCoreState((s) => s.store.machines[machineId]) as Machine | undefined;
  const { client } = useCore();
  const nav = useNavigation();
  const back = nav.stack.length > 1 ? nav.back : undefined;

  const refresh = useCallback(() => client.call("machines.refresh", {}).catch(() => {}), [client]);
  // The screen shows what the relay says now, not what was fetched at start-up.
  useEffect(() => {
    refresh();
  }, [refresh, machineId]);

  if (!machine)
    return (
      <div className="machine-screen">
        <AppHeader title="" onBack={back} backTitle={t("machine.back")} />
        <div className="empty-main" data-testid="machine-not-found">
          {t("machineScreen.notFound")}
        </div>
      </div>
    );
  return <MachineBody machine={machine} onBack={back} refresh={refresh} />;
}

function MachineBody({ machine, onBack, refresh }: { machine: Machine; onBack?: () => void; refresh: () => Promise<unknown> }) {
  const { client } = useCore();
  const nav = useNavigation();
  const openSession = useNavigateToSession();
  const sessionsMap = useCoreState((s) => s.store.sessions);
  const [path, setPath] = useState("");
  const [expanded, setExpanded] = useState(false);
  const [starting, setStarting] = useState(false);
  const [stopping, setStopping] = useState(false);
  const [renaming, setRenaming] = useState(false);
  const field = useRef<HTMLTextAreaElement>(null);

  const online = machine.active;
  const home = machineHome(machine);
  const sessions = useMemo(() => machineSessions(sessionsMap, machine.id), [sessionsMap, machine.id]);
  const folders = useMemo(() => knownFolders(sessions), [sessions]);
  const recent = useMemo(() => [...sessions].sort((a, b) => b.updatedAt - a.updatedAt).slice(0, 5), [sessions]);
  const daemon = daemonStatus(machine);
  const daemonState = machine.daemonState ?? null;

  const rename = async () => {
    const answer = await Modal.prompt(t("machineScreen.renameTitle"), t("machineScreen.renameMessage"), {
      defaultValue: typeof machine.metadata?.displayName === "string" ? machine.metadata.displayName : "",
      placeholder: (typeof machine.metadata?.host === "string" && machine.metadata.host) || t("machineScreen.renamePlaceholder"),
      cancelText: t("common.cancel"),
      confirmText: t("common.rename"),
    });
    if (answer === null) return;
    setRenaming(true);
    try {
      await client.call("machine.updateMetadata", { machineId: machine.id, metadata: renamedMetadata(machine.metadata, answer), expectedVersion: machine.metadataVersion });
      Modal.alert(t("common.success"), t("machineScreen.renameSuccess"));
    } catch (e) {
      Modal.alert(t("common.error"), (e instanceof Error && e.message) || t("machineScreen.renameFailed"));
      refresh();
    } finally {
      setRenaming(false);
    }
  };

  const start = async (approved = false): Promise<void> => {
    if (!online) return;
    const directory = resolveLaunchPath(path, home);
    setStarting(true);
    try {
      const result = await client.call("machine.spawnNewSession", { machineId: machine.id, directory, approvedNewDirectoryCreation: approved });
      if (result.type === "success") {
        // The new session takes the launcher's place in the stack.
        nav.replace(`/session/${encodeURIComponent(result.sessionId)}`);
        return;
      }
      if (result.type === "requestToApproveDirectoryCreation") {
        setStarting(false);
        const create = await Modal.confirm(t("machineScreen.createDirectoryTitle"), t("machineScreen.createDirectoryMessage", { directory: result.directory }), {
          cancelText: t("common.cancel"),
          confirmText: t("common.create"),
        });
        if (create) await start(true);
        return;
      }
      Modal.alert(t("common.error"), result.errorMessage);
    } catch (e) {
      const message = e instanceof Error ? e.message : String(e);
      Modal.alert(t("common.error"), message.includes("Failed to spawn session") ? t("machineScreen.spawnFailed") : message);
    } finally {
      setStarting(false);
    }
  };

  const stop = async () => {
    const sure = await Modal.confirm(t("machineScreen.stopDaemonTitle"), t("machineScreen.stopDaemonMessage"), {
      cancelText: t("common.cancel"),
      confirmText: t("machine.stopDaemon"),
      destructive: true,
    });
    if (!sure) return;
    setStopping(true);
    try {
      const { message } = await client.call("machine.stopDaemon", { machineId: machine.id });
      Modal.alert(t("machineScreen.daemonStopped"), message);
      refresh();
    } catch {
      Modal.alert(t("common.error"), t("machineScreen.stopDaemonFailed"));
    } finally {
      setStopping(false);
    }
  };

  const pickFolder = (folder: string) => {
    if (!online) return;
    setPath(folder);
    setTimeout(() => field.current?.focus(), 50);
  };

  const shownFolders = expanded ? folders : folders.slice(0, FOLDERS_SHOWN);
  const presence = online ? ONLINE : OFFLINE;
  const title = (
    <div className="machine-title">
      <span className="machine-name">
        <Glyph name="desktop" size={18} />
        <span data-testid="machine-name">{machineTitle(machine) ?? t("machineScreen.unknownMachine")}</span>
      </span>
      <span className="machine-presence" style={{ color: presence }} data-testid="machine-presence" data-online={online}>
        <span className="machine-dot" style={{ backgroundColor: presence }} />
        {t(online ? "status.online" : "status.offline")}
      </span>
    </div>
  );
  const fact = (label: string, value: string | number | null | undefined) =>
    value === null || value === undefined || value === "" ? null : (
      <div className="row static">
        <span className="row-text">{label}</span>
        <span className="row-detail selectable">{String(value)}</span>
      </div>
    );
  const meta = machine.metadata ?? {};
  const text = (v: unknown) => (typeof v === "string" || typeof v === "number" ? v : null);

  return (
    <div className="machine-screen" data-testid="machine-screen">
      <AppHeader
        title={title}
        onBack={onBack}
        backTitle={t("machine.back")}
        right={
          <button className="icon-button" onClick={rename} disabled={renaming} aria-label={t("machineScreen.renameTitle")} data-testid="machine-rename">
            <Glyph name="pencil" size={20} />
          </button>
        }
      />
      <div className="grouped-list">
        {!online && (
          <div className="group">
            <div className="group-body">
              <div className="row static" data-testid="machine-offline-help">
                <span className="row-text">
                  <span className="row-title">{t("machine.offlineUnableToSpawn")}</span>
                  <span className="row-subtitle multiline">{t("machine.offlineHelp")}</span>
                </span>
              </div>
            </div>
          </div>
        )}

        <div className={`group ${online ? "" : "dimmed"}`}>
          <div className="group-title">{t("machine.launchNewSessionInDirectory")}</div>
          <div className="group-body">
            <div className="launcher">
              <textarea
                ref={field}
                className="launcher-input"
                rows={1}
                value={path}
                placeholder={t("machineScreen.enterCustomPath")}
                onChange={(e) => setPath(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter" && !e.shiftKey) {
                    e.preventDefault();
                    if (path.trim() && !starting) start();
                  }
                }}
                disabled={!online}
                data-testid="launcher-path"
              />
              <button
                className="launcher-play"
                onClick={() => start()}
                disabled={!path.trim() || starting || !online}
                aria-label={t("machineScreen.startSession")}
                data-testid="launcher-start"
              >
                {starting ? <span className="spinner small" /> : <Glyph name="play" size={16} />}
              </button>
            </div>
            {shownFolders.map((folder) => (
              <button
                key={folder}
                className={`row ${path === folder ? "selected" : ""}`}
                onClick={() => pickFolder(folder)}
                disabled={!online}
                aria-pressed={path === folder}
                data-testid="launcher-folder"
                data-path={folder}
              >
                <Glyph name="folder" size={18} />
                <span className="row-text one-line">{pathRelativeToHome(folder, home)}</span>
              </button>
            ))}
            {folders.length > FOLDERS_SHOWN && (
              <button className="row centred" onClick={() => setExpanded(!expanded)} data-testid="launcher-toggle">
                {expanded ? t("machineLauncher.showLess") : t("machineLauncher.showAll", { count: folders.length })}
              </button>
            )}
          </div>
        </div>

        <div className="group">
          <div className="group-title">{t("machine.daemon")}</div>
          <div className="group-body">
            <div className="row static">
              <span className="row-text">{t("machine.status")}</span>
              <span className="row-detail" style={{ color: daemon === "likely alive" ? ONLINE : "#FF9500" }} data-testid="daemon-status">
                {t(daemon === "likely alive" ? "machineScreen.likelyAlive" : "machineScreen.stopped")}
              </span>
            </div>
            <button className="row stop-daemon" onClick={stop} disabled={daemon === "stopped" || stopping} data-testid="daemon-stop">
              <span className="row-text">{t("machine.stopDaemon")}</span>
              {stopping ? <span className="spinner small" /> : <Glyph name="stop" size={16} />}
            </button>
            {daemonState && (
              <>
                {fact(t("machine.lastKnownPid"), text(daemonState.pid))}
                {fact(t("machine.lastKnownHttpPort"), text(daemonState.httpPort))}
                {fact(t("machine.startedAt"), dateTime(daemonState.startTime))}
                {fact(t("machine.cliVersion"), text(daemonState.startedWithCliVersion))}
              </>
            )}
            {fact(t("machine.daemonStateVersion"), machine.daemonStateVersion)}
          </div>
        </div>

        {recent.length > 0 && (
          <div className="group">
            <div className="group-title">{t("machineScreen.previousSessions")}</div>
            <div className="group-body">
              {recent.map((s) => (
                <button key={s.id} className="row" onClick={() => openSession(s.id)} data-testid="machine-session" data-session-id={s.id}>
                  <span className="row-text">
                    <span className="row-title one-line">{sessionName(s)}</span>
                    <span className="row-subtitle one-line">{sessionSubtitle(s)}</span>
                  </span>
                </button>
              ))}
            </div>
          </div>
        )}

        <div className="group">
          <div className="group-title">{t("machine.machineGroup")}</div>
          <div className="group-body">
            {fact(t("machine.host"), text(meta.host) ?? machine.id)}
            {fact(t("machine.machineId"), machine.id)}
            {fact(t("machine.username"), text(meta.username))}
            {fact(t("machine.homeDirectory"), text(meta.homeDir))}
            {fact(t("machine.platform"), text(meta.platform))}
            {fact(t("machine.architecture"), text(meta.arch))}
            {fact(t("machine.lastSeen"), dateTime(machine.activeAt) ?? t("machine.never"))}
            {fact(t("machine.metadataVersion"), machine.metadataVersion)}
          </div>
        </div>
      </div>
    </div>
  );
}
