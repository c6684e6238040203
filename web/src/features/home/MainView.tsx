import { useMemo, useState } from "react";
import { useCoreState } from "../../core/state";
import { useWindowLayout } from "../../ui/layout/useWindowSize";
import { inboxBadge, type InboxBadge } from "./badge";
import { useNavigation } from "../../nav/router";
import { t } from "../../text";
import { AppHeader, Logo } from "../../ui/AppHeader";
import { Icon } from "../../ui/icons";
import { InboxView } from "../inbox/InboxView";
import { SessionList } from "../sessions/SessionList";
import { useChangelogUnread } from "../settings/changelog";
import { SettingsView } from "../settings/SettingsView";
import { StatusLine } from "../../ui/StatusLine";
import { VoiceStatusBar } from "../voice/VoiceStatusBar";
import "./home.css";

export type MainTab = "inbox" | "sessions" | "settings";
const TABS: MainTab[] = ["inbox", "sessions", "settings"];

/** Received friend requests as a number; otherwise a dot for sent requests or unread release notes. */
export function useInboxBadge(): InboxBadge {
  const friends = useCoreState((s) => s.store.friends);
  const unread = useChangelogUnread();
  const { pending, requested } = useMemo(() => {
    let pending = 0;
    let requested = 0;
    for (const f of Object.values(friends)) {
      if (f.status === "pending") pending++;
      else if (f.status === "requested") requested++;
    }
    return { pending, requested };
  }, [friends]);
  return inboxBadge(pending, pending > 0 || requested > 0 || unread);
}

export function Badge({ badge }: { badge: InboxBadge }) {
  if (!badge) return null;
  if (badge.kind === "dot") return <span className="badge-dot" data-testid="inbox-dot" />;
  return (
    <span className="badge" data-testid="inbox-badge">
      {badge.text}
    </span>
  );
}

/** The account's sessions; the sidebar shows them too. */
export function SessionListArea() {
  return <SessionList />;
}

/** Signed-in root. In the tablet layout the list lives in the sidebar, so this is an empty filler. */
export function MainView() {
  const { device } = useWindowLayout();
  if (device === "tablet") return <div className="screen main-filler" data-testid="main-filler" />;
  return <PhoneMain />;
}

function PhoneMain() {
  const [tab, setTab] = useState<MainTab>("sessions");
  const customServer = useCoreState((s) => s.customServer);
  const socketStatus = useCoreState((s) => s.socketStatus);
  const nav = useNavigation();
  const badge = useInboxBadge();

  const right =
    tab === "sessions" ? (
      <button className="icon-button" onClick={() => nav.push("/new")} aria-label={t("newSession.title")} data-testid="header-new">
        <Icon name="plus" />
      </button>
    ) : tab === "inbox" ? (
      <button className="icon-button" onClick={() => nav.push("/friends/search")} aria-label={t("friends.addFriend")}>
        <Icon name="personAdd" />
      </button>
    ) : customServer ? (
      <button className="icon-button" onClick={() => nav.push("/server")} aria-label={t("server.serverConfiguration")}>
        <Icon name="server" />
      </button>
    ) : null;

  return (
    <div className="screen phone-main" data-testid="phone-main">
      <AppHeader left={<Logo />} title={t(`tabs.${tab}`)} subtitle={<StatusLine status={socketStatus} />} right={right} />
      <VoiceStatusBar variant="full" />
      <div className="tab-body">
        {tab === "sessions" && <SessionListArea />}
        {tab === "inbox" && <InboxView />}
        {tab === "settings" && <SettingsView />}
      </div>
      <nav className="tab-bar" data-testid="tab-bar">
        {TABS.map((name) => (
          <button key={name} className={`tab ${tab === name ? "active" : ""}`} onClick={() => setTab(name)} data-testid={`tab-${name}`}>
            <span className="tab-icon">
              <Icon name={name === "inbox" ? "inbox" : name === "sessions" ? "terminal" : "settings"} />
              {name === "inbox" && <Badge badge={badge} />}
            </span>
            {t(`tabs.${name}`)}
          </button>
        ))}
      </nav>
    </div>
  );
}
