import { lazyScreen, type RouteDef } from "../../nav/routes";

export const serverRoutes: RouteDef[] = [
  {
    pattern: "server",
    header: "default",
    titleKey: "server.serverConfiguration",
    screen: lazyScreen(() => import("./ServerScreen").then((m) => ({ default: m.ServerScreen }))),
  },
];
