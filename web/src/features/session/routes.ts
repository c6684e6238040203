import { lazyScreen, type RouteDef } from "../../nav/routes";

export const sessionScreenRoutes: RouteDef[] = [
  { pattern: "session/[id]", header: "hidden", screen: lazyScreen(() => import("./SessionScreen")) },
  { pattern: "session/[id]/message/[messageId]", header: "hidden", screen: lazyScreen(() => import("./MessageScreen")) },
  {
    pattern: "session/[id]/info",
    header: "shown",
    backTitleKey: "common.back",
    screen: lazyScreen(() => import("./SessionInfoScreen")),
  },
  {
    pattern: "text-selection",
    header: "shown",
    titleKey: "textSelection.title",
    backTitleKey: "common.back",
    screen: lazyScreen(() => import("./TextSelectionScreen")),
  },
];
