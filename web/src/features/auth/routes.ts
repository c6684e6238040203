import { lazyScreen, type RouteDef } from "../../nav/routes";

const terminal = () => import("./TerminalScreen");

export const authRoutes: RouteDef[] = [
  {
    pattern: "terminal/connect",
    header: "default",
    titleKey: "navigation.connectTerminal",
    screen: lazyScreen(() => terminal().then((m) => ({ default: m.TerminalConnectScreen }))),
  },
  {
    pattern: "terminal/index",
    header: "default",
    titleKey: "navigation.connectTerminal",
    screen: lazyScreen(() => terminal().then((m) => ({ default: m.TerminalLinkScreen }))),
  },
  {
    pattern: "restore/index",
    header: "shown",
    titleKey: "navigation.linkNewDevice",
    backTitleKey: "common.back",
    screen: lazyScreen(() => import("./RestoreScreen").then((m) => ({ default: m.RestoreScreen }))),
  },
  {
    pattern: "restore/manual",
    header: "shown",
    titleKey: "navigation.restoreWithSecretKey",
    backTitleKey: "common.back",
    screen: lazyScreen(() => import("./RestoreManualScreen").then((m) => ({ default: m.RestoreManualScreen }))),
  },
];
