// The app's route table, assembled from the features' own lists. A new
// feature adds one line here; order does not matter (see bySpecificity).
import { artifactRoutes } from "../features/artifacts/routes";
import { authRoutes } from "../features/auth/routes";
import { filesRoutes } from "../features/files/routes";
import { friendsRoutes } from "../features/friends/routes";
import { devtoolsRoutes } from "../features/devtools/routes";
import { composerRoutes } from "../features/composer/routes";
import { galleryRoutes } from "../features/gallery/routes";
import { homeRoutes } from "../features/home/routes";
import { inboxRoutes } from "../features/inbox/routes";
import { machineRoutes } from "../features/machine/routes";
import { newSessionRoutes } from "../features/newsession/routes";
import { profileRoutes } from "../features/profiles/routes";
import { searchRoutes } from "../features/search/routes";
import { serverRoutes } from "../features/server/routes";
import { sessionScreenRoutes } from "../features/session/routes";
import { sessionRoutes } from "../features/sessions/routes";
import { settingsRoutes } from "../features/settings/routes";
import { usageRoutes } from "../features/usage/routes";
import { voiceRoutes } from "../features/voice/routes";
import { bySpecificity, matchRoute, type RouteDef, type RouteMatch } from "../nav/routes";
import { plannedRoutes } from "./plannedRoutes";

export const ROUTES: readonly RouteDef[] = bySpecificity([
  ...homeRoutes,
  ...authRoutes,
  ...sessionRoutes,
  ...filesRoutes,
  ...machineRoutes,
  ...sessionScreenRoutes,
  ...settingsRoutes,
  ...serverRoutes,
  ...galleryRoutes,
  ...devtoolsRoutes,
  ...voiceRoutes,
  ...newSessionRoutes,
  ...profileRoutes,
  ...composerRoutes,
  ...searchRoutes,
  ...usageRoutes,
  ...artifactRoutes,
  ...friendsRoutes,
  ...inboxRoutes,
  ...plannedRoutes,
]);

export const findRoute = (pathname: string): RouteMatch | null => matchRoute(pathname, ROUTES);

/** A session screen path, i.e. exactly `/session/<id>` (not its sub-screens or the history). */
export function isSessionScreen(path: string): boolean {
  return findRoute(path)?.route.pattern === "session/[id]";
}

/** Loads every screen's code; tests call it so that no screen suspends mid-test. */
export function preloadScreens(): Promise<unknown> {
  return Promise.all(ROUTES.map((r) => r.screen?.preload()));
}
