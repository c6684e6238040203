import { lazyScreen, type RouteDef } from "../../nav/routes";

export const machineRoutes: RouteDef[] = [
  {
    pattern: "machine/[id]",
    header: "hidden",
    screen: lazyScreen(() => import("./MachineScreen").then((m) => ({ default: m.MachineScreen }))),
  },
];
