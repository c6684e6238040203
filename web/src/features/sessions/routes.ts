import { lazyScreen, type RouteDef } from "../../nav/routes";

export const sessionRoutes: RouteDef[] = [
  {
    pattern: "session/recent",
    header: "shown",
    titleKey: "sessionHistory.title",
    backTitleKey: "common.back",
    screen: lazyScreen(() => import("./SessionHistoryScreen").then((m) => ({ default: m.SessionHistoryScreen }))),
  },
];
