import { lazyScreen, type RouteDef } from "../../nav/routes";

export const usageRoutes: RouteDef[] = [
  {
    pattern: "settings/usage",
    header: "default",
    titleKey: "settings.usage",
    screen: lazyScreen(() => import("./UsageScreen").then((m) => ({ default: m.UsageScreen }))),
  },
];
