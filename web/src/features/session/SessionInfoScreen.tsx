// Everything known about one session, its identifiers to copy, and the
// archive and delete actions.
import type { ReactNode } from "react";
import type { Session } from "../../bridge/protocol";
import { useCore } from "../../core/state";
import { useNavigation } from "../../nav/router";
import type { ScreenProps } from "../../nav/routes";
import { t } from "../../text";
import { useZeltoAction } from "../../ui/action";
import { Modal } from "../../ui/Modal";
import { BridgeError } from "../../bridge/client";
import {
  aiProvider,
  formatOSPlatform,
  formatPathRelativeToHome,
  isCliOutdated,
  metadataOf,
  pendingRequests,
  sandboxText,
  sessionName,
  sessionPath,
  sessionStatus,
  shortId,
  skipPermissionsText,
  statusText,
} from "./logic";
import { copyText, DeletedView, SessionAvatar, useSession, useThinkingVerb } from "./shared";

const CLI_COMMAND = "npm install -g quorvel@latest";

function Row({ title, subtitle, detail, onPress, testId, warn }: { title: string; subtitle?: ReactNode; detail?: ReactNode; onPress?: () => void; testId?: string; warn?: boolean }) {
  const content = (
    <>
      <span className="row-text">
        <span className={`row-title${warn ? " info-warn" : ""}`}>{title}</span>
        {subtitle !== undefined && <span className="row-subtitle">{subtitle}</span>}
      </span>
      {detail !== undefined && <span className="row-detail">{detail}</span>}
      {onPress && <span className="row-chevron" aria-hidden>›</span>}
    </>
  );
  return onPress ? (
    <button className="row" onClick={onPress} data-testid={testId}>
      {content}
    </button>
  ) : (
    <div className="row static" data-testid={testId}>
      {content}
    </div>
  );
}

function Group({ title, children }: { title?: string; children: ReactNode }) {
  return (
    <div className="group">
      {title && <div className="group-title">{title}</div>}
      <div className="group-body">{children}</div>
    </div>
  );
}

async function copyWithAlert(text: string, done: string, failed: string) {
  try {
    await copyText(text);
    Modal.alert(t("common.success"), done);
  } catch {
    Modal.alert(t("common.error"), failed);
  }
}

const dateTime = (ms: number) => new Date(ms).toLocaleString();

export function SessionInfoScreen({ params }: ScreenProps) {
  const { ready, session } = useSession(params.id);
  if (!ready)
    return (
      <div className="session-center" data-testid="session-info-loading">
        <div className="session-center-text">⌛ {t("common.loading")}</div>
      </div>
    );
  if (!session) return <DeletedView />;
  return <SessionInfo session={session} />;
}

/** The result of an operation that answers with success and a message, as the action runner expects it. */
function ensureSuccess(result: { success: boolean; message?: string }, fallback: string) {
  if (!result.success) throw new BridgeError({ message: result.message || fallback, user: true });
}

function SessionInfo({ session }: { session: Session }) {
  const { client } = useCore();
  const nav = useNavigation();
  const meta = metadataOf(session);
  const status = sessionStatus(session);
  const verb = useThinkingVerb(status.state);
  const home = typeof meta.homeDir === "string" ? meta.homeDir : null;
  const outdated = isCliOutdated(meta.version);
  const requests = pendingRequests(session.agentState);

  const [archiving, archive] = useZeltoAction(async () => {
    const result = await client.call("session.kill", { sessionId: session.id });
    ensureSuccess(result, t("sessionInfo.failedToArchiveSession"));
    nav.back();
    nav.back();
  });
  const [deleting, remove] = useZeltoAction(async () => {
    const result = await client.call("session.delete", { sessionId: session.id });
    ensureSuccess(result, t("sessionInfo.failedToDeleteSession"));
  });

  const askArchive = async () => {
    if (archiving) return;
    const yes = await Modal.confirm(t("sessionInfo.archiveSession"), t("sessionInfo.archiveSessionConfirm"), {
      cancelText: t("common.cancel"),
      confirmText: t("sessionInfo.archiveSession"),
      destructive: true,
    });
    if (yes) archive();
  };
  const askDelete = async () => {
    if (deleting) return;
    const yes = await Modal.confirm(t("sessionInfo.deleteSession"), t("sessionInfo.deleteSessionWarning"), {
      cancelText: t("common.cancel"),
      confirmText: t("sessionInfo.deleteSession"),
      destructive: true,
    });
    if (yes) remove();
  };

  const machineId = typeof meta.machineId === "string" ? meta.machineId : null;
  const claudeId = typeof meta.claudeSessionId === "string" ? meta.claudeSessionId : null;
  const hasMetadata = session.metadata !== null && typeof session.metadata === "object";
  return (
    <div className="grouped-list session-info" data-testid="session-info">
      <div className="info-card">
        <SessionAvatar session={session} size={80} />
        <div className="info-name">{sessionName(session)}</div>
        <div className="info-status" style={{ color: status.color }}>
          <span className={`status-dot${status.pulsing ? " status-pulse" : ""}`} style={{ background: status.color }} />
          {statusText(session, status, verb, Date.now())}
        </div>
      </div>

      {outdated && (
        <Group>
          <Row
            title={t("sessionInfo.cliVersionOutdated")}
            subtitle={t("sessionInfo.updateCliInstructions")}
            warn
            testId="info-cli-outdated"
            onPress={() => void copyWithAlert(CLI_COMMAND, CLI_COMMAND, t("sessionScreen.copyCommandFailed"))}
          />
        </Group>
      )}

      <Group>
        <Row
          title={t("sessionInfo.zeltoSessionId")}
          subtitle={shortId(session.id)}
          testId="info-session-id"
          onPress={() => void copyWithAlert(session.id, t("sessionInfo.zeltoSessionIdCopied"), t("sessionInfo.failedToCopySessionId"))}
        />
        {claudeId && (
          <Row
            title={t("sessionInfo.claudeCodeSessionId")}
            subtitle={shortId(claudeId)}
            onPress={() => void copyWithAlert(claudeId, t("sessionInfo.claudeCodeSessionIdCopied"), t("sessionInfo.failedToCopyClaudeCodeSessionId"))}
          />
        )}
        <Row title={t("sessionInfo.connectionStatus")} detail={status.isConnected ? t("status.online") : t("status.offline")} />
        <Row title={t("sessionInfo.created")} detail={dateTime(session.createdAt)} />
        <Row title={t("sessionInfo.lastUpdated")} detail={dateTime(session.updatedAt)} />
        <Row title={t("sessionInfo.sequence")} detail={String(session.seq)} />
      </Group>

      <Group title={t("sessionInfo.quickActions")}>
        {machineId && (
          <Row
            title={t("sessionInfo.viewMachine")}
            subtitle={t("sessionInfo.viewMachineSubtitle")}
            onPress={() => nav.push(`/machine/${encodeURIComponent(machineId)}`)}
          />
        )}
        {status.isConnected && (
          <Row title={t("sessionInfo.archiveSession")} subtitle={t("sessionInfo.archiveSessionSubtitle")} testId="info-archive" onPress={() => void askArchive()} />
        )}
        {!status.isConnected && !session.active && (
          <Row title={t("sessionInfo.deleteSession")} subtitle={t("sessionInfo.deleteSessionSubtitle")} testId="info-delete" onPress={() => void askDelete()} />
        )}
      </Group>

      {hasMetadata && (
        <Group title={t("sessionInfo.metadata")}>
          <Row title={t("sessionInfo.host")} detail={typeof meta.host === "string" ? meta.host : ""} />
          <Row title={t("sessionInfo.path")} detail={sessionPath(meta) ?? ""} />
          {typeof meta.version === "string" && <Row title={t("sessionInfo.cliVersion")} detail={outdated ? `${meta.version} ⚠️` : meta.version} warn={outdated} />}
          {typeof meta.os === "string" && <Row title={t("sessionInfo.operatingSystem")} detail={formatOSPlatform(meta.os)} />}
          <Row title={t("sessionInfo.aiProvider")} detail={aiProvider(meta.flavor)} />
          <Row title={t("sessionScreen.sandbox")} detail={sandboxText(meta.sandbox, home)} />
          <Row title={t("sessionScreen.skipPermissions")} detail={skipPermissionsText(meta, session.permissionMode)} />
          {typeof meta.hostPid === "number" && <Row title={t("sessionInfo.processId")} detail={String(meta.hostPid)} />}
          {typeof meta.zeltoHomeDir === "string" && <Row title={t("sessionInfo.zeltoHome")} detail={formatPathRelativeToHome(meta.zeltoHomeDir, home)} />}
          <Row
            title={t("sessionInfo.copyMetadata")}
            onPress={() => void copyWithAlert(JSON.stringify(meta, null, 2), t("sessionInfo.metadataCopied"), t("sessionInfo.failedToCopyMetadata"))}
          />
        </Group>
      )}

      {session.agentState && (
        <Group title={t("sessionInfo.agentState")}>
          <Row
            title={t("sessionInfo.controlledByUser")}
            detail={(session.agentState as { controlledByUser?: unknown }).controlledByUser === true ? t("common.yes") : t("common.no")}
          />
          {requests.length > 0 && <Row title={t("sessionInfo.pendingRequests")} detail={String(requests.length)} />}
        </Group>
      )}

      <Group title={t("sessionInfo.activity")}>
        <Row title={t("sessionInfo.thinking")} detail={session.thinking ? t("common.yes") : t("common.no")} />
        {session.thinking && <Row title={t("sessionInfo.thinkingSince")} detail={dateTime(session.thinkingAt)} />}
      </Group>
    </div>
  );
}

export default SessionInfoScreen;
