import { lazyScreen, type RouteDef } from "../../nav/routes";

export const homeRoutes: RouteDef[] = [
  { pattern: "index", header: "hidden", screen: lazyScreen(() => import("./HomeScreen").then((m) => ({ default: m.HomeScreen }))) },
];
