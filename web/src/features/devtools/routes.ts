import { lazyScreen, type RouteDef } from "../../nav/routes";

export const devtoolsRoutes: RouteDef[] = [
  {
    pattern: "dev/index",
    header: "default",
    titleKey: "settings.developerTools",
    screen: lazyScreen(() => import("./DevTools").then((m) => ({ default: m.DevIndex }))),
  },
  {
    pattern: "dev/log",
    header: "default",
    titleKey: "devTools.log",
    screen: lazyScreen(() => import("./DevTools").then((m) => ({ default: m.DevLog }))),
  },
  {
    pattern: "dev/status",
    header: "default",
    titleKey: "devTools.status",
    screen: lazyScreen(() => import("./DevTools").then((m) => ({ default: m.DevStatus }))),
  },
  // Any other developer path keeps the developer header and says it is not there.
  { pattern: "dev/[...rest]", header: "default", titleKey: "settings.developerTools" },
];
