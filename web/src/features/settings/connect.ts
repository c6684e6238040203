// The connected-service actions both the index and the account screen offer.
import type { BridgeClient } from "../../bridge/client";
import { Modal } from "../../ui/Modal";
import { t } from "../../text";
import { openExternal } from "./links";

/** Asks, then disconnects GitHub; false when the user said no. */
export async function disconnectGithub(client: BridgeClient): Promise<boolean> {
  const sure = await Modal.confirm(t("modals.disconnectGithub"), t("modals.disconnectGithubConfirm"), {
    confirmText: t("modals.disconnect"),
    destructive: true,
  });
  if (!sure) return false;
  await client.call("connect.disconnect", { service: "github" });
  return true;
}

/** Asks with the service's shown name, then disconnects it; false when the user said no. */
export async function disconnectService(client: BridgeClient, service: string, shownName: string): Promise<boolean> {
  const sure = await Modal.confirm(t("modals.disconnectService", { service: shownName }), t("modals.disconnectServiceConfirm", { service: shownName }), {
    confirmText: t("modals.disconnect"),
    destructive: true,
  });
  if (!sure) return false;
  await client.call("connect.disconnect", { service });
  return true;
}

/** Opens the GitHub sign-in page the relay names. */
export async function connectGithub(client: BridgeClient): Promise<void> {
  const { url } = await client.call("connect.githubParams", {});
  openExternal(client, url);
}
