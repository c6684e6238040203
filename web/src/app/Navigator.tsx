// The screen stack and the drawer around it. Which screen a path shows is
// data (app/routes.ts); this only draws the current one with its header.
import { Suspense } from "react";
import { useAuth } from "../features/auth/AuthProvider";
import { SidebarView } from "../features/home/SidebarView";
import { useNavigation } from "../nav/router";
import type { RouteDef } from "../nav/routes";
import { t } from "../text";
import { AppHeader } from "../ui/AppHeader";
import { Icon } from "../ui/icons";
import { useWindowLayout } from "../ui/layout/useWindowSize";
import { NotAvailable } from "../ui/NotAvailable";
import { ErrorBoundary } from "./ErrorBoundary";
import { findRoute } from "./routes";

function titleOf(route: RouteDef): string {
  if (route.titleKey) return t(route.titleKey);
  return route.titleText ?? "";
}

/** The current screen of the stack with its header. */
export function ScreenStack({ sidebarShown }: { sidebarShown: boolean }) {
  const nav = useNavigation();
  const [path, search = ""] = nav.current.split("?");
  const match = findRoute(path);
  // With the permanent sidebar, the first two screens need no back arrow.
  const showBack = nav.stack.length > 1 && !(sidebarShown && nav.stack.length <= 2);
  const backRoute = nav.stack.length > 1 ? findRoute(nav.stack[nav.stack.length - 2].split("?")[0]) : null;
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
  const { route, params } = match;
  const Screen = route.screen;
  const right =
    route.headerRight === "addFriend" ? (
      <button className="icon-button" onClick={() => nav.push("/friends/search")} aria-label={t("friends.addFriend")}>
        <Icon name="personAdd" />
      </button>
    ) : undefined;

  return (
    <div className="screen" data-testid="screen" data-route={route.pattern}>
      {/* A placeholder keeps a header even where the real screen draws its own, so there is a way back. */}
      {(route.header !== "hidden" || !Screen) && <AppHeader title={titleOf(route)} onBack={showBack ? nav.back : undefined} backTitle={backTitle} right={right} />}
      <div className="screen-content">
        <ErrorBoundary resetKey={path}>
          {Screen ? (
            <Suspense fallback={null}>
              <Screen params={params} query={new URLSearchParams(search)} />
            </Suspense>
          ) : (
            <NotAvailable />
          )}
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
