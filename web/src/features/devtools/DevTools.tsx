// Developer screens, reachable with the device's developer mode: the core's
// log, what the store holds and how the connection stands, and the gallery.
import { useEffect, useState, type ReactNode } from "react";
import { useCore, useCoreState } from "../../core/state";
import { useNavigation } from "../../nav/router";
import { t } from "../../text";
import { Modal } from "../../ui/Modal";
import { Group, Row } from "../settings/rows";
import { clipboard } from "../settings/SettingsAccount";
import { appendLines, filterLines } from "./devlog";
import "./devtools.css";

export function DeveloperOnly({ children }: { children: ReactNode }) {
  const enabled = useCoreState((s) => s.localSettings.devModeEnabled);
  if (!enabled) {
    return (
      <div className="dev-off" data-testid="dev-off">
        {t("devTools.needsDeveloperMode")}
      </div>
    );
  }
  return <>{children}</>;
}

export function DevIndex() {
  const nav = useNavigation();
  return (
    <DeveloperOnly>
      <div className="grouped-list" data-testid="dev-index">
        <Group>
          <Row title={t("devTools.log")} subtitle={t("devTools.logSubtitle")} icon="document" onPress={() => nav.push("/dev/log")} chevron testId="dev-row-log" />
          <Row title={t("devTools.status")} subtitle={t("devTools.statusSubtitle")} icon="server" onPress={() => nav.push("/dev/status")} chevron testId="dev-row-status" />
          <Row title={t("devTools.gallery")} subtitle={t("devTools.gallerySubtitle")} icon="palette" onPress={() => nav.push("/dev/gallery")} chevron testId="dev-row-gallery" />
          <Row title={t("voice.devTitle")} subtitle={t("voice.devSubtitle")} icon="terminal" onPress={() => nav.push("/dev/voice")} chevron testId="dev-row-voice" />
        </Group>
      </div>
    </DeveloperOnly>
  );
}

function useDevLog(): readonly string[] {
  const { client } = useCore();
  const [lines, setLines] = useState<readonly string[]>([]);
  useEffect(() => {
    let live = true;
    // Lines appended while the first answer travels are kept and follow it.
    let early: readonly string[] = [];
    let loaded = false;
    const off = client.on("devlog.appended", (data) => {
      if (loaded) setLines((current) => appendLines(current, data?.lines));
      else early = appendLines(early, data?.lines);
    });
    client.call("devlog.get", {}).then(
      ({ lines: first }) => {
        if (!live) return;
        loaded = true;
        setLines(appendLines(appendLines([], first), early));
      },
      () => {
        loaded = true;
      },
    );
    return () => {
      live = false;
      off();
    };
  }, [client]);
  return lines;
}

function DevLogView() {
  const lines = useDevLog();
  const [filter, setFilter] = useState("");
  const shown = filterLines(lines, filter);
  const copy = async () => {
    try {
      await clipboard.writeText(shown.join("\n"));
      Modal.alert(t("common.success"), t("devTools.copied"));
    } catch {
      Modal.alert(t("common.error"), t("markdown.copyFailed"));
    }
  };
  return (
    <div className="dev-log" data-testid="dev-log">
      <div className="dev-log-bar">
        <input
          className="text-input"
          type="text"
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
          placeholder={t("devTools.filterPlaceholder")}
          aria-label={t("devTools.filterPlaceholder")}
          data-testid="dev-log-filter"
        />
        <button className="button secondary" onClick={() => void copy()} data-testid="dev-log-copy">
          {t("common.copy")}
        </button>
      </div>
      <div className="dev-log-count" data-testid="dev-log-count">
        {t("devTools.lineCount", { count: shown.length })}
      </div>
      <pre className="dev-log-lines mono" data-testid="dev-log-lines" tabIndex={0}>
        {shown.length ? shown.join("\n") : t("devTools.empty")}
      </pre>
    </div>
  );
}

export function DevLog() {
  return (
    <DeveloperOnly>
      <DevLogView />
    </DeveloperOnly>
  );
}

const time = (ms: number | null | undefined) => (typeof ms === "number" && ms > 0 ? new Date(ms).toLocaleString() : "—");

function DevStatusView() {
  const store = useCoreState((s) => s.store);
  const socketStatus = useCoreState((s) => s.socketStatus);
  const auth = useCoreState((s) => s.auth.status);
  const customServer = useCoreState((s) => s.customServer);
  const count = (record: Record<string, unknown>) => String(Object.keys(record).length);
  return (
    <div className="grouped-list" data-testid="dev-status">
      <Group title={t("devTools.connection")}>
        <Row title={t("devTools.realtime")} detail={t(`status.${socketStatus}`)} testId="dev-socket-status" />
        <Row title={t("devTools.lastConnected")} detail={time(store.socket.lastConnectedAt)} />
        <Row title={t("devTools.lastDisconnected")} detail={time(store.socket.lastDisconnectedAt)} />
        <Row title={t("devTools.server")} detail={customServer ?? t("devTools.defaultServer")} />
        <Row title={t("settingsAccount.status")} detail={auth} />
      </Group>
      <Group title={t("devTools.store")}>
        <Row title={t("devTools.listsLoaded")} detail={store.isDataReady ? t("common.yes") : t("common.no")} />
        <Row title={t("devTools.sessions")} detail={count(store.sessions)} testId="dev-session-count" />
        <Row title={t("settings.machines")} detail={count(store.machines)} />
        <Row title={t("artifacts.title")} detail={count(store.artifacts)} />
        <Row title={t("friends.myFriends")} detail={count(store.friends)} />
        <Row title={t("devTools.feedItems")} detail={String(store.feed.items.length)} />
      </Group>
    </div>
  );
}

export function DevStatus() {
  return (
    <DeveloperOnly>
      <DevStatusView />
    </DeveloperOnly>
  );
}
