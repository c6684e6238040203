import { lazyScreen, type RouteDef } from "../../nav/routes";

export const newSessionRoutes: RouteDef[] = [
  {
    pattern: "new/index",
    header: "default",
    titleKey: "newSession.title",
    backTitleKey: "common.back",
    screen: lazyScreen(() => import("./NewSessionScreen").then((m) => ({ default: m.NewSessionScreen }))),
  },
  {
    pattern: "new/pick/machine",
    header: "default",
    titleText: "Select Machine",
    backTitleKey: "common.back",
    screen: lazyScreen(() => import("./PickerScreens").then((m) => ({ default: m.MachinePickerScreen }))),
  },
  {
    pattern: "new/pick/path",
    header: "default",
    titleText: "Select Path",
    backTitleKey: "common.back",
    screen: lazyScreen(() => import("./PickerScreens").then((m) => ({ default: m.PathPickerScreen }))),
  },
];
