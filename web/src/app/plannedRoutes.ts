import type { RouteDef } from "../nav/routes";

/**
 * Paths whose features are not built yet. They keep their header and show the
 * "not available yet" placeholder; a feature that brings a screen moves its
 * entries into its own routes list.
 */
export const plannedRoutes: RouteDef[] = [
];
