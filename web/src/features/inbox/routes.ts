import { lazyScreen, type RouteDef } from "../../nav/routes";

export const inboxRoutes: RouteDef[] = [
  {
    pattern: "inbox/index",
    header: "hidden",
    titleKey: "tabs.inbox",
    backTitleKey: "common.home",
    screen: lazyScreen(() => import("./InboxScreen").then((m) => ({ default: m.InboxScreen }))),
  },
];
