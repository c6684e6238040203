import type { RouteDef } from "../nav/routes";

/**
 * Paths whose features are not built yet. They keep their header and show the
 * "not available yet" placeholder; a feature that brings a screen moves its
 * entries into its own routes list.
 */
export const plannedRoutes: RouteDef[] = [
  { pattern: "machine/[id]", header: "default" },
  { pattern: "new/index", header: "default", titleKey: "newSession.title", backTitleKey: "common.back" },
  { pattern: "new/pick/machine", header: "default", backTitleKey: "common.back" },
  { pattern: "new/pick/path", header: "default", backTitleKey: "common.back" },
  { pattern: "new/pick/profile-edit", header: "default", backTitleKey: "common.back" },
  { pattern: "friends/index", header: "shown", titleKey: "navigation.friends", backTitleKey: "common.back", headerRight: "addFriend" },
  { pattern: "friends/search", header: "shown", titleKey: "friends.addFriend", backTitleKey: "common.back" },
  { pattern: "user/[id]", header: "shown", backTitleKey: "common.back" },
  { pattern: "artifacts/index", header: "shown", titleKey: "artifacts.title", backTitleKey: "common.back" },
  { pattern: "artifacts/new", header: "shown", titleKey: "artifacts.new", backTitleKey: "common.cancel" },
  { pattern: "artifacts/edit/[id]", header: "shown", titleKey: "artifacts.edit", backTitleKey: "common.cancel" },
  { pattern: "artifacts/[id]", header: "hidden" },
  { pattern: "changelog", header: "shown", titleKey: "navigation.whatsNew", backTitleKey: "common.back" },
  { pattern: "install", header: "default", titleText: "Install & Updates" },
  { pattern: "dev/[...rest]", header: "default", titleKey: "settings.developerTools" },
];
