import { useState } from "react";
import { useCoreState } from "../../core/state";
import { t } from "../../text";
import { Row } from "../settings/rows";

/** In browser mode the page shows notifications itself, once the user allows them (a press is required). */
export function BrowserNotificationsRow() {
  const host = useCoreState((s) => s.hello.host);
  const api = typeof Notification !== "undefined" ? Notification : null;
  const [permission, setPermission] = useState(api?.permission ?? "denied");
  if (host !== "browser" || !api) return null;
  if (permission === "granted") return <Row title={t("notifications.browserAllowed")} testId="row-browser-notifications" data={{ "data-permission": permission }} />;
  if (permission === "denied") return <Row title={t("notifications.browserBlocked")} disabled testId="row-browser-notifications" data={{ "data-permission": permission }} />;
  return (
    <Row
      title={t("notifications.allowBrowser")}
      onPress={() => void api.requestPermission().then(setPermission, () => {})}
      testId="row-browser-notifications"
      data={{ "data-permission": permission }}
    />
  );
}
