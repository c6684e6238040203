// The session screen: header, conversation, banners and the agent input.
import { useEffect, useState } from "react";
import type { Machine, Session } from "../../bridge/protocol";
import { useCore, useLoadOlderMessages, useLocalSettings, useSessionMessages, useSettings } from "../../core/state";
import { useNavigation } from "../../nav/router";
import type { ScreenProps } from "../../nav/routes";
import { t } from "../../text";
import { AppHeader } from "../../ui/AppHeader";
import { Modal } from "../../ui/Modal";
import { AgentInput } from "../composer/AgentInput";
import { useMicrophone } from "../voice/useVoice";
import { VoiceBarSlot } from "../voice/VoiceStatusBar";
import { ChatList } from "./ChatList";
import {
  isSessionRecoverable,
  metadataOf,
  osIcon,
  relativeTime,
  sessionName,
  sessionPath,
  showCliPill,
  type OsIcon,
} from "./logic";
import { DeletedView, SessionActions, SessionAvatar, Spinner, useSession, useStableMetadata } from "./shared";

export function SessionScreen({ params }: ScreenProps) {
  const id = params.id;
  const nav = useNavigation();
  const { ready, session, machine } = useSession(id);

  if (!ready)
    return (
      <div className="session-screen">
        <AppHeader title="" onBack={nav.back} backTitle={t("common.back")} />
        <div className="session-center">
          <Spinner />
        </div>
      </div>
    );
  if (!session)
    return (
      <div className="session-screen">
        <AppHeader title={t("errors.sessionDeleted")} onBack={nav.back} backTitle={t("common.back")} />
        <DeletedView />
      </div>
    );
  return (
    <SessionActions>
      <SessionBody session={session} machine={machine} />
    </SessionActions>
  );
}

function SessionBody({ session, machine }: { session: Session; machine: Machine | null }) {
  const nav = useNavigation();
  const { client } = useCore();
  const meta = metadataOf(session);
  const path = sessionPath(meta);
  const info = `/session/${encodeURIComponent(session.id)}/info`;
  const microphone = useMicrophone(session.id);

  // The git status of the session's folder follows the screen.
  useEffect(() => {
    client.call("git.refresh", { sessionId: session.id }).catch(() => {});
  }, [client, session.id]);

  return (
    <div className="session-screen" data-testid="session-screen">
      <AppHeader
        title={sessionName(session)}
        subtitle={path}
        onBack={nav.back}
        backTitle={t("common.back")}
        right={
          <button className="session-avatar-button" onClick={() => nav.push(info)} aria-label={t("sessionInfo.zeltoSessionId")} data-testid="session-avatar">
            <SessionAvatar session={session} size={34} />
          </button>
        }
      />
      <VoiceBarSlot />
      <Conversation session={session} />
      <Banners session={session} machine={machine} />
      <div className="session-input">
        <AgentInput sessionId={session.id} microphone={microphone} />
      </div>
    </div>
  );
}

function Conversation({ session }: { session: Session }) {
  const { messages, isLoaded, error, hasOlder } = useSessionMessages(session.id);
  const loadOlder = useLoadOlderMessages(session.id);
  const { experiments } = useSettings();
  const metadata = useStableMetadata(session);
  const controlledByUser = (session.agentState as { controlledByUser?: unknown } | null)?.controlledByUser === true;
  if (messages.length === 0) {
    if (!isLoaded)
      return (
        <div className="session-center session-grow">
          <Spinner />
          {error && <div className="session-center-text">{error}</div>}
        </div>
      );
    return <EmptyState session={session} />;
  }
  return (
    <ChatList
      sessionId={session.id}
      messages={messages}
      metadata={metadata}
      controlledByUser={controlledByUser}
      showThinking={experiments}
      onNearStart={hasOlder ? loadOlder : undefined}
    />
  );
}

const OS_PATHS: Record<OsIcon, string> = {
  laptop: "M5 6h14v9H5ZM3 18h18",
  desktop: "M3 4h18v12H3ZM9 20h6M12 16v4",
  terminal: "M4 5h16v14H4ZM7.5 9.5 10 12l-2.5 2.5M12 15h4.5",
  chip: "M7 7h10v10H7ZM10 3v4M14 3v4M10 17v4M14 17v4M3 10h4M3 14h4M17 10h4M17 14h4",
};

function EmptyState({ session }: { session: Session }) {
  const meta = metadataOf(session);
  const icon = osIcon(meta.os);
  const [now] = useState(() => Date.now());
  return (
    <div className="session-center session-grow" data-testid="session-empty">
      <svg width="56" height="56" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="1.4" data-icon={icon} aria-hidden>
        <path d={OS_PATHS[icon]} />
      </svg>
      {typeof meta.host === "string" && <div className="session-center-title">{meta.host}</div>}
      {sessionPath(meta) && <div className="session-center-text">{sessionPath(meta)}</div>}
      <div className="session-center-text">{t("sessionScreen.noMessagesYet")}</div>
      <div className="session-center-text">{t("sessionScreen.createdAgo", { time: relativeTime(session.createdAt, now, false) })}</div>
    </div>
  );
}

function Banners({ session, machine }: { session: Session; machine: Machine | null }) {
  const meta = metadataOf(session);
  const { acknowledgedCliVersions } = useLocalSettings();
  const { applyLocalSettings } = useCore();
  const pill = showCliPill(meta, acknowledgedCliVersions);
  const resumable = session.presence !== "online" && isSessionRecoverable(session);
  if (!pill && !resumable) return null;
  const acknowledge = () => {
    const machineId = typeof meta.machineId === "string" ? meta.machineId : null;
    if (!machineId || typeof meta.version !== "string") return;
    applyLocalSettings({ acknowledgedCliVersions: { ...acknowledgedCliVersions, [machineId]: meta.version } }).catch(() => {});
  };
  return (
    <div className="session-banners">
      {pill && (
        <button className="cli-pill" onClick={acknowledge} data-testid="cli-pill">
          {t("sessionInfo.cliVersionOutdated")}
        </button>
      )}
      {resumable && <ResumeCard session={session} machine={machine} />}
    </div>
  );
}

function ResumeCard({ session, machine }: { session: Session; machine: Machine | null }) {
  const { client } = useCore();
  const [resuming, setResuming] = useState(false);
  const machineActive = machine?.active === true;
  const resume = async () => {
    if (!machine || !machineActive) {
      Modal.alert(t("common.error"), t("sessionScreen.cannotResume"));
      return;
    }
    setResuming(true);
    try {
      const result = await client.call("session.resume", { sessionId: session.id });
      if (result.type !== "success") Modal.alert(t("common.error"), "errorMessage" in result ? result.errorMessage : t("sessionScreen.resumeFailed"));
    } catch (e) {
      Modal.alert(t("common.error"), e instanceof Error && e.message ? e.message : t("sessionScreen.resumeFailed"));
    } finally {
      setResuming(false);
    }
  };
  return (
    <div className="resume-card" data-testid="resume-card">
      <div className="resume-text">
        <div className="resume-title">{machineActive ? t("sessionScreen.canBeResumed") : t("sessionScreen.recoverable")}</div>
        <div className="resume-detail">{machineActive ? t("sessionScreen.canBeResumedDetail") : t("sessionScreen.recoverableDetail")}</div>
      </div>
      <button className="button primary" disabled={!machineActive || resuming} onClick={() => void resume()}>
        {resuming ? <Spinner /> : t("sessionScreen.resume")}
      </button>
    </div>
  );
}

export default SessionScreen;

