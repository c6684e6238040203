import { lazyScreen, type RouteDef, type ScreenComponent } from "../../nav/routes";

const screen = <K extends string>(load: () => Promise<Record<K, ScreenComponent>>, name: K) =>
  lazyScreen(() => load().then((m) => ({ default: m[name] })));

export const friendsRoutes: RouteDef[] = [
  {
    pattern: "friends/index",
    header: "shown",
    titleKey: "navigation.friends",
    backTitleKey: "common.back",
    headerRight: "addFriend",
    screen: screen(() => import("./FriendsScreen"), "FriendsScreen"),
  },
  {
    pattern: "friends/search",
    header: "shown",
    titleKey: "friends.addFriend",
    backTitleKey: "common.back",
    screen: screen(() => import("./SearchScreen"), "SearchScreen"),
  },
  { pattern: "user/[id]", header: "shown", backTitleKey: "common.back", screen: screen(() => import("./ProfileScreen"), "ProfileScreen") },
];
