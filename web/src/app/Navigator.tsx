import { useAuth } from "../features/auth/AuthProvider";
import { AppHeader } from "../ui/AppHeader";
import { ErrorBoundary } from "./ErrorBoundary";
import { MainView } from "../features/home/MainView";
import { NotAvailable } from "../ui/NotAvailable";
import { RestoreManualScreen } from "../features/auth/RestoreManualScreen";
import { RestoreScreen } from "../features/auth/RestoreScreen";
import { TerminalConnectScreen, TerminalLinkScreen } from "../features/auth/TerminalScreen";
import { SettingsAccount } from "../features/settings/SettingsAccount";
import { SettingsAppearance } from "../features/settings/SettingsAppearance";
import { SidebarView } from "../features/home/SidebarView";
import { Welcome } from "../features/auth/Welcome";
import { Icon } from "../ui/icons";
import { useWindowLayout } from "../ui/layout/useWindowSize";
import { ServerScreen } from "../features/server/ServerScreen";
import { t } from "../text";
import { useNavigation } from "../nav/router";
import { matchRoute, type RouteDef } from "../nav/routes";

function titleOf(route: RouteDef): string {
  if (route.titleKey) return t(route.titleKey);
  return route.titleText ?? "";
}

/** Screens this version draws; every other route shows a placeholder. */
const BUILT = new Set(["main", "settingsAppearance", "settingsAccount", "terminalConnect", "terminal", "restore", "restoreManual", "server"]);

function Screen({ route }: { route: RouteDef }) {
  const { isAuthenticated } = useAuth();
  switch (route.screen) {
    case "main":
      return isAuthenticated ? <MainView /> : <Welcome />;
    case "settingsAppearance":
      return <SettingsAppearance />;
    case "settingsAccount":
      return <SettingsAccount />;
    case "terminalConnect":
      return <TerminalConnectScreen />;
    case "terminal":
      return <TerminalLinkScreen />;
    case "restore":
      return <RestoreScreen />;
    case "restoreManual":
      return <RestoreManualScreen />;
    case "server":
      return <ServerScreen />;
    default:
      return <NotAvailable />;
  }
}

/** The current screen of the stack with its header. */
export function ScreenStack({ sidebarShown }: { sidebarShown: boolean }) {
  const nav = useNavigation();
  const path = nav.current.split("?")[0];
  const match = matchRoute(path);
  // With the permanent sidebar, the first two screens need no back arrow.
  const showBack = nav.stack.length > 1 && !(sidebarShown && nav.stack.length <= 2);
  const backRoute = nav.stack.length > 1 ? matchRoute(nav.stack[nav.stack.length - 2].split("?")[0]) : null;
  const backTitle = match?.route.backTitleKey ? t(match.route.backTitleKey) : backRoute ? titleOf(backRoute.route) || t("common.back") : t("common.back");

  if (!match) {
    return (
      <div className="screen" data-testid="screen" data-route="unknown">
        <AppHeader title="" onBack={showBack ? nav.back : undefined} backTitle={backTitle} />
        <div className="screen-content">
          <NotAvailable />
        </div>
      </div>
    );
  }
  const { route } = match;
  const right =
    route.headerRight === "addFriend" ? (
      <button className="icon-button" onClick={() => nav.push("/friends/search")} aria-label={t("friends.addFriend")}>
        <Icon name="personAdd" />
      </button>
    ) : undefined;

  return (
    <div className="screen" data-testid="screen" data-route={route.pattern}>
      {/* A placeholder keeps a header even where the real screen draws its own, so there is a way back. */}
      {(route.header !== "hidden" || !BUILT.has(route.screen)) && <AppHeader title={titleOf(route)} onBack={showBack ? nav.back : undefined} backTitle={backTitle} right={right} />}
      <div className="screen-content">
        <ErrorBoundary resetKey={path}>
          <Screen route={route} />
        </ErrorBoundary>
      </div>
    </div>
  );
}

/** The drawer around the stack: a permanent sidebar when signed in on a tablet-sized window. */
export function SidebarNavigator() {
  const { isAuthenticated } = useAuth();
  const layout = useWindowLayout();
  const sidebarShown = isAuthenticated && layout.device === "tablet";
  return (
    <div className="navigator" data-device={layout.device}>
      {sidebarShown && <SidebarView width={layout.sidebarWidth} />}
      <main className="stack">
        <ScreenStack sidebarShown={sidebarShown} />
      </main>
    </div>
  );
}
