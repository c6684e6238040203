// What a desktop notification says, from the core's request (keys and
// parameters) in the interface language, and the count the app badge shows.
import type { BridgeEvents } from "../../bridge/protocol";
import { textFromData, t } from "../../text";
import type { FaviconSession } from "../sessions/favicon";

export type NotificationRequest = BridgeEvents["notify.request"]["notifications"][number];

export interface NotificationText {
  title: string;
  body: string;
  actions: { id: "approve" | "deny"; label: string }[];
}

export function notificationText(n: NotificationRequest): NotificationText {
  const params = n.params as Record<string, string>;
  return {
    title: params.session ?? "Quorvel",
    body: textFromData(n.titleKey, params),
    actions: n.actions ? [{ id: "approve", label: t("notifications.approve") }, { id: "deny", label: t("notifications.deny") }] : [],
  };
}

/** Permission requests waiting in running sessions: the number on the app's badge. */
export function pendingRequests(sessions: Iterable<FaviconSession>): number {
  let count = 0;
  for (const s of sessions) if (s.presence === "online" && s.agentState?.requests) count += Object.keys(s.agentState.requests).length;
  return count;
}

/** The session a path shows, if it is a session screen or one of its sub-screens. */
export function sessionOfPath(path: string): string | undefined {
  const m = /^\/session\/([^/?#]+)/.exec(path);
  return m ? decodeURIComponent(m[1]!) : undefined;
}
