import { lazyScreen, type RouteDef } from "../../nav/routes";

export const composerRoutes: RouteDef[] = [
  {
    pattern: "dev/composer",
    header: "default",
    titleKey: "settings.developerTools",
    screen: lazyScreen(() => import("./ComposerDevScreen").then((m) => ({ default: m.ComposerDevScreen }))),
  },
];
