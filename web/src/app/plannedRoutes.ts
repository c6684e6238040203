import type { RouteDef } from "../nav/routes";

/**
 * Paths whose features are not built yet. They keep their header and show the
 * "not available yet" placeholder; a feature that brings a screen moves its
 * entries into its own routes list.
 */
export const plannedRoutes: RouteDef[] = [
  { pattern: "artifacts/index", header: "shown", titleKey: "artifacts.title", backTitleKey: "common.back" },
  { pattern: "artifacts/new", header: "shown", titleKey: "artifacts.new", backTitleKey: "common.cancel" },
  { pattern: "artifacts/edit/[id]", header: "shown", titleKey: "artifacts.edit", backTitleKey: "common.cancel" },
  { pattern: "artifacts/[id]", header: "hidden" },
];
