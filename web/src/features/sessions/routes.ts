import { lazyScreen, type RouteDef } from "../../nav/routes";

export const sessionRoutes: RouteDef[] = [
  {
    pattern: "session/recent",
    header: "shown",
    titleKey: "sessionHistory.title",
    backTitleKey: "common.back",
    screen: lazyScreen(() => import("./SessionHistoryScreen").then((m) => ({ default: m.SessionHistoryScreen }))),
  },
  { pattern: "session/[id]", header: "hidden" },
  { pattern: "session/[id]/message/[messageId]", header: "shown", titleKey: "common.message", backTitleKey: "common.back" },
  { pattern: "session/[id]/info", header: "shown", backTitleKey: "common.back" },
];
