import { lazyScreen, type RouteDef } from "../../nav/routes";

export const searchRoutes: RouteDef[] = [
  {
    pattern: "search",
    header: "shown",
    titleKey: "search.title",
    backTitleKey: "common.back",
    screen: lazyScreen(() => import("./SearchScreen").then((m) => ({ default: m.SearchScreen }))),
  },
];
