import { useCoreState } from "../../core/state";
import { sidebarTitleBesideLogo } from "../../ui/layout/device";
import { useNavigation } from "../../nav/router";
import { t } from "../../text";
import { Logo } from "../../ui/AppHeader";
import { Icon } from "../../ui/icons";
import { Badge, SessionListArea, useInboxBadge } from "./MainView";
import { StatusLine } from "../../ui/StatusLine";
import { VoiceStatusBar } from "../voice/VoiceStatusBar";
import "./home.css";

/** The permanent sidebar of the tablet layout. */
export function SidebarView({ width }: { width: number }) {
  const experiments = useCoreState((s) => s.settings.experiments === true);
  const socketStatus = useCoreState((s) => s.socketStatus);
  const nav = useNavigation();
  const badge = useInboxBadge();
  const beside = sidebarTitleBesideLogo(width, experiments);

  return (
    <aside className="sidebar" style={{ width }} data-testid="sidebar" data-title={beside ? "beside" : "centred"}>
      <div className={`sidebar-header ${beside ? "beside" : "centred"}`}>
        <Logo size={24} />
        <div className="sidebar-title-block">
          <div className="sidebar-title">{t("sidebar.sessionsTitle")}</div>
          <StatusLine status={socketStatus} />
        </div>
        <div className="sidebar-actions">
          <button className="icon-button" onClick={() => nav.push("/inbox")} aria-label={t("tabs.inbox")} data-testid="sidebar-inbox">
            <span className="tab-icon">
              <Icon name="inbox" />
              <Badge badge={badge} />
            </span>
          </button>
          <button className="icon-button" onClick={() => nav.push("/settings")} aria-label={t("settings.title")} data-testid="sidebar-settings">
            <Icon name="settings" />
          </button>
          <button className="icon-button" onClick={() => nav.push("/new")} aria-label={t("newSession.title")}>
            <Icon name="plus" />
          </button>
        </div>
      </div>
      <VoiceStatusBar variant="compact" />
      <div className="sidebar-body">
        <SessionListArea />
      </div>
      <button className="fab-wide" onClick={() => nav.push("/new")} data-testid="sidebar-new-session">
        {t("newSession.title")}
      </button>
    </aside>
  );
}
