// Tells the core where the user is looking, shows the notifications it asks
// for (through the desktop host, or the browser's Notification API once the
// user has allowed it), opens the session a notification leads to (on the
// request's card for a permission), and puts the number of waiting permission
// requests on the app badge.
import { useEffect, useMemo } from "react";
import { useCore, useCoreState } from "../../core/state";
import { useNavigation } from "../../nav/router";
import { permissionFocus } from "../session/permissionKeys";
import { notificationText, pendingRequests, sessionOfPath } from "./notifications";
import { t } from "../../text";

const browserNotifications = () => (typeof Notification !== "undefined" ? Notification : null);

/** Only a signed-in account has sessions to notify about. */
export function NotificationCenter() {
  const signedIn = useCoreState((s) => s.auth.status === "signedIn");
  return signedIn ? <AccountNotifications /> : null;
}

function AccountNotifications() {
  const { client } = useCore();
  const nav = useNavigation();
  const host = useCoreState((s) => s.hello.host);
  const sessions = useCoreState((s) => s.store.sessions);
  const onScreen = sessionOfPath(nav.current);
  const navigateToSession = nav.navigateToSession;

  useEffect(() => {
    const report = () =>
      void client
        .call("notify.attention", { focused: document.hasFocus() && document.visibilityState === "visible", ...(onScreen ? { sessionId: onScreen } : {}) })
        .catch(() => {});
    report();
    window.addEventListener("focus", report);
    window.addEventListener("blur", report);
    document.addEventListener("visibilitychange", report);
    return () => {
      window.removeEventListener("focus", report);
      window.removeEventListener("blur", report);
      document.removeEventListener("visibilitychange", report);
    };
  }, [client, onScreen]);

  useEffect(() => {
    const openTarget = (target: { sessionId?: string; requestId?: string }) => {
      if (!target.sessionId) return;
      // The session screen scrolls to the request's card and puts the keyboard on it.
      if (target.requestId) permissionFocus.set(target.requestId);
      navigateToSession(target.sessionId);
    };
    const offRequest = client.on("notify.request", (data) => {
      for (const n of data.notifications) {
        const text = notificationText(n);
        if (host === "desktop") {
          void client
            .call("notify.present", {
              tag: n.tag,
              title: text.title,
              body: text.body,
              actions: text.actions,
              openLabel: t("notifications.open"),
            })
            .catch(() => {});
          continue;
        }
        const api = browserNotifications();
        if (!api || api.permission !== "granted") continue;
        // The web API has no actions outside a service worker: clicking opens the session.
        const shown = new api(text.title, { body: text.body, tag: n.tag });
        shown.onclick = () => {
          window.focus();
          openTarget(n);
          shown.close();
        };
      }
    });
    const offOpen = client.on("notify.open", openTarget);
    return () => {
      offRequest();
      offOpen();
    };
  }, [client, host, navigateToSession]);

  const list = useMemo(() => Object.values(sessions), [sessions]);
  const pending = pendingRequests(list);
  useEffect(() => {
    const badge = navigator as Navigator & { setAppBadge?: (n: number) => Promise<void>; clearAppBadge?: () => Promise<void> };
    if (pending > 0) void badge.setAppBadge?.(pending).catch(() => {});
    else void badge.clearAppBadge?.().catch(() => {});
    const base = document.title.replace(/^\(\d+\) /, "");
    document.title = pending > 0 ? `(${pending}) ${base}` : base;
  }, [pending]);

  return null;
}
