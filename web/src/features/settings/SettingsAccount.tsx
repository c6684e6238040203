// The account screen's backup group and logout. The backup form of the secret
// is asked from the core only when the user reveals it, and dropped on hide.
import { useEffect, useRef, useState } from "react";
import { useZeltoAction } from "../../ui/action";
import { useAuth } from "../auth/AuthProvider";
import { useCore } from "../../core/state";
import { Modal } from "../../ui/Modal";
import { t } from "../../text";
import { NotAvailable } from "../../ui/NotAvailable";
import "./settings.css";

/** How the page writes to the clipboard; tests replace it. */
export const clipboard = { writeText: (text: string) => navigator.clipboard.writeText(text) };

const COPIED_MARK_MS = 2000;

export function SettingsAccount() {
  const { client } = useCore();
  const { logout } = useAuth();
  const [secret, setSecret] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);

  const [, toggle] = useZeltoAction(async () => {
    if (secret !== null) {
      setSecret(null);
      return;
    }
    const { text } = await client.call("auth.backupKey", {});
    setSecret(text);
  });

  const copy = async () => {
    if (secret === null) return;
    try {
      await clipboard.writeText(secret);
    } catch {
      Modal.alert(t("common.error"), t("settingsAccount.secretKeyCopyFailed"));
      return;
    }
    setCopied(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), COPIED_MARK_MS);
    Modal.alert(t("common.success"), t("settingsAccount.secretKeyCopied"));
  };

  const askLogout = async () => {
    const sure = await Modal.confirm(t("settingsAccount.logout"), t("settingsAccount.logoutConfirm"), {
      confirmText: t("settingsAccount.logout"),
      destructive: true,
    });
    if (sure) await logout();
  };

  return (
    <div className="grouped-list" data-testid="settings-account">
      <NotAvailable what="The account details" />
      <div className="group">
        <div className="group-title">{t("settingsAccount.backup")}</div>
        <div className="group-body">
          <button className="row" data-testid="secret-toggle" data-revealed={secret !== null} onClick={toggle}>
            <span className="row-text">
              <span className="row-title">{t("settingsAccount.secretKey")}</span>
            </span>
            <span className="row-detail">{secret !== null ? t("settingsAccount.tapToHide") : t("settingsAccount.tapToReveal")}</span>
          </button>
          {secret !== null && (
            <button className="secret-panel" data-testid="secret-panel" data-copied={copied} onClick={copy}>
              <span className="secret-panel-label">
                {t("settingsAccount.secretKeyLabel")}
                {copied && (
                  <span className="check-mark" data-testid="secret-copied" aria-hidden>
                    {" ✓"}
                  </span>
                )}
              </span>
              <span className="secret-panel-text mono" data-testid="secret-text">
                {secret}
              </span>
            </button>
          )}
        </div>
        <div className="group-footer">{t("settingsAccount.backupDescription")}</div>
      </div>
      <div className="group">
        <div className="group-title">{t("settingsAccount.dangerZone")}</div>
        <div className="group-body">
          <button className="row destructive" data-testid="logout" onClick={askLogout}>
            <span className="row-text">
              <span className="row-title">{t("settingsAccount.logout")}</span>
              <span className="row-subtitle">{t("settingsAccount.logoutSubtitle")}</span>
            </span>
          </button>
        </div>
      </div>
    </div>
  );
}
