import { lazyScreen, type RouteDef } from "../../nav/routes";

export const profileRoutes: RouteDef[] = [
  {
    pattern: "settings/profiles",
    header: "default",
    titleKey: "profiles.title",
    screen: lazyScreen(() => import("./ProfilesScreen").then((m) => ({ default: m.ProfilesScreen }))),
  },
  {
    pattern: "new/pick/profile-edit",
    header: "default",
    titleKey: "profiles.editProfile",
    backTitleKey: "common.back",
    screen: lazyScreen(() => import("./ProfileEditScreen").then((m) => ({ default: m.ProfileEditScreen }))),
  },
];
