import { lazyScreen, type RouteDef } from "../../nav/routes";
import { encodePathParam } from "./paths";

export const filesRoutes: RouteDef[] = [
  {
    pattern: "session/[id]/files",
    header: "shown",
    titleKey: "common.files",
    backTitleKey: "common.back",
    screen: lazyScreen(() => import("./FilesScreen").then((m) => ({ default: m.FilesScreen }))),
  },
  {
    pattern: "session/[id]/file",
    header: "shown",
    titleKey: "common.fileViewer",
    backTitleKey: "common.files",
    screen: lazyScreen(() => import("./FileScreen").then((m) => ({ default: m.FileScreen }))),
  },
];

/** The files screen of a session. */
export const filesRoute = (sessionId: string) => `/session/${encodeURIComponent(sessionId)}/files`;

/** The file screen for a path of the session's folder: base64 of its UTF-8, escaped for the query. */
export const fileRoute = (sessionId: string, path: string) =>
  `/session/${encodeURIComponent(sessionId)}/file?path=${encodeURIComponent(encodePathParam(path))}`;
