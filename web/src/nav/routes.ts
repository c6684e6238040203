// The route table: every path of the app, its header options and its screen.
import type { ComponentType } from "react";

export type HeaderMode = "hidden" | "shown" | "default";

export interface RouteParams {
  [name: string]: string;
}

export interface ScreenProps {
  params: RouteParams;
  query: URLSearchParams;
}

export interface RouteDef {
  /** Path pattern without leading slash; `[x]` is a parameter; `index` segments are dropped. */
  pattern: string;
  header: HeaderMode;
  /** A text key, or a fixed text in `titleText`; neither means an empty title. */
  titleKey?: string;
  titleText?: string;
  backTitleKey?: string;
  /** The screen's right header element. */
  headerRight?: "addFriend";
  /** Which later piece of work brings the real screen, for the placeholder. */
  screen: string;
}

/** Header options and placeholders; screens are attached in screens.tsx. */
export const ROUTES: RouteDef[] = [
  { pattern: "index", header: "hidden", screen: "main" },
  { pattern: "inbox/index", header: "hidden", titleKey: "tabs.inbox", backTitleKey: "common.home", screen: "inbox" },
  { pattern: "settings/index", header: "shown", titleKey: "settings.title", backTitleKey: "common.home", screen: "settings" },
  { pattern: "session/recent", header: "shown", titleKey: "sessionHistory.title", backTitleKey: "common.back", screen: "sessionHistory" },
  { pattern: "session/[id]", header: "hidden", screen: "session" },
  { pattern: "session/[id]/message/[messageId]", header: "shown", titleKey: "common.message", backTitleKey: "common.back", screen: "message" },
  { pattern: "session/[id]/info", header: "shown", backTitleKey: "common.back", screen: "sessionInfo" },
  { pattern: "session/[id]/files", header: "shown", titleKey: "common.files", backTitleKey: "common.back", screen: "files" },
  { pattern: "session/[id]/file", header: "shown", titleKey: "common.fileViewer", backTitleKey: "common.files", screen: "file" },
  { pattern: "machine/[id]", header: "default", screen: "machine" },
  { pattern: "new/index", header: "default", titleKey: "newSession.title", backTitleKey: "common.back", screen: "newSession" },
  { pattern: "new/pick/machine", header: "default", backTitleKey: "common.back", screen: "pickMachine" },
  { pattern: "new/pick/path", header: "default", backTitleKey: "common.back", screen: "pickPath" },
  { pattern: "new/pick/profile-edit", header: "default", backTitleKey: "common.back", screen: "profileEdit" },
  { pattern: "friends/index", header: "shown", titleKey: "navigation.friends", backTitleKey: "common.back", headerRight: "addFriend", screen: "friends" },
  { pattern: "friends/search", header: "shown", titleKey: "friends.addFriend", backTitleKey: "common.back", screen: "friendSearch" },
  { pattern: "user/[id]", header: "shown", backTitleKey: "common.back", screen: "user" },
  { pattern: "artifacts/index", header: "shown", titleKey: "artifacts.title", backTitleKey: "common.back", screen: "artifacts" },
  { pattern: "artifacts/new", header: "shown", titleKey: "artifacts.new", backTitleKey: "common.cancel", screen: "artifactNew" },
  { pattern: "artifacts/edit/[id]", header: "shown", titleKey: "artifacts.edit", backTitleKey: "common.cancel", screen: "artifactEdit" },
  { pattern: "artifacts/[id]", header: "hidden", screen: "artifact" },
  { pattern: "settings/account", header: "default", titleKey: "settings.account", screen: "settingsAccount" },
  { pattern: "settings/appearance", header: "default", titleKey: "settings.appearance", screen: "settingsAppearance" },
  { pattern: "settings/features", header: "default", titleKey: "settings.features", screen: "settingsFeatures" },
  { pattern: "settings/about", header: "default", titleText: "About Quorvel", screen: "settingsAbout" },
  { pattern: "settings/language", header: "default", titleKey: "settingsLanguage.title", screen: "settingsLanguage" },
  { pattern: "settings/profiles", header: "default", titleKey: "profiles.title", screen: "settingsProfiles" },
  { pattern: "settings/voice/language", header: "default", titleKey: "settingsVoice.language.title", screen: "settingsVoiceLanguage" },
  { pattern: "settings/voice", header: "default", titleKey: "settings.voiceAssistant", screen: "settingsVoice" },
  { pattern: "settings/connect/claude", header: "shown", titleText: "Connect to Claude", backTitleKey: "common.back", screen: "connectClaude" },
  { pattern: "settings/usage", header: "default", titleKey: "settings.usage", screen: "usage" },
  { pattern: "changelog", header: "shown", titleKey: "navigation.whatsNew", backTitleKey: "common.back", screen: "changelog" },
  { pattern: "install", header: "default", titleText: "Install & Updates", screen: "install" },
  { pattern: "terminal/connect", header: "default", titleKey: "navigation.connectTerminal", screen: "terminalConnect" },
  { pattern: "terminal/index", header: "default", titleKey: "navigation.connectTerminal", screen: "terminal" },
  { pattern: "restore/index", header: "shown", titleKey: "navigation.linkNewDevice", backTitleKey: "common.back", screen: "restore" },
  { pattern: "restore/manual", header: "shown", titleKey: "navigation.restoreWithSecretKey", backTitleKey: "common.back", screen: "restoreManual" },
  { pattern: "server", header: "default", titleKey: "server.serverConfiguration", screen: "server" },
  { pattern: "text-selection", header: "shown", titleKey: "textSelection.title", backTitleKey: "common.back", screen: "textSelection" },
  { pattern: "dev/[...rest]", header: "default", titleKey: "settings.developerTools", screen: "dev" },
];

export type ScreenComponent = ComponentType<ScreenProps>;

export interface RouteMatch {
  route: RouteDef;
  params: RouteParams;
  path: string;
}

function segmentsOf(pattern: string): string[] {
  return pattern.split("/").filter((s) => s !== "index" && s !== "");
}

/** Matches a path against the table; the first matching pattern wins, so literals come before parameters. */
export function matchRoute(pathname: string, routes: RouteDef[] = ROUTES): RouteMatch | null {
  let path: string;
  try {
    path = decodeURI(pathname);
  } catch {
    path = pathname;
  }
  const parts = path.split("/").filter(Boolean);
  for (const route of routes) {
    const segments = segmentsOf(route.pattern);
    const params: RouteParams = {};
    let ok = true;
    let i = 0;
    for (; i < segments.length; i++) {
      const seg = segments[i];
      if (seg.startsWith("[...")) {
        params[seg.slice(4, -1)] = parts.slice(i).join("/");
        i = parts.length;
        break;
      }
      if (i >= parts.length) {
        ok = false;
        break;
      }
      if (seg.startsWith("[")) params[seg.slice(1, -1)] = parts[i];
      else if (seg !== parts[i]) {
        ok = false;
        break;
      }
    }
    if (ok && i === parts.length) return { route, params, path: "/" + parts.join("/") };
  }
  return null;
}

/** A session screen path, i.e. exactly `/session/<id>` (not its sub-screens or the history). */
export function isSessionScreen(path: string): boolean {
  const m = matchRoute(path);
  return m?.route.pattern === "session/[id]";
}
