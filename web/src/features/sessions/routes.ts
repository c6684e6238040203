import type { RouteDef } from "../../nav/routes";

export const sessionRoutes: RouteDef[] = [
  { pattern: "session/recent", header: "shown", titleKey: "sessionHistory.title", backTitleKey: "common.back" },
  { pattern: "session/[id]/files", header: "shown", titleKey: "common.files", backTitleKey: "common.back" },
  { pattern: "session/[id]/file", header: "shown", titleKey: "common.fileViewer", backTitleKey: "common.files" },
];
