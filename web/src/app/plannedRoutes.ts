import type { RouteDef } from "../nav/routes";

/**
 * Paths whose features are not built yet. They keep their header and show the
 * "not available yet" placeholder; a feature that brings a screen moves its
 * entries into its own routes list.
 */
export const plannedRoutes: RouteDef[] = [
  { pattern: "friends/index", header: "shown", titleKey: "navigation.friends", backTitleKey: "common.back", headerRight: "addFriend" },
  { pattern: "friends/search", header: "shown", titleKey: "friends.addFriend", backTitleKey: "common.back" },
  { pattern: "user/[id]", header: "shown", backTitleKey: "common.back" },
];
