// The account screen: identity, profile, linked services, the backup form of
// the secret, analytics and logout. The backup form is asked from the core
// only when the user reveals it, and dropped on hide.
import { useEffect, useRef, useState } from "react";
import { useZeltoAction } from "../../ui/action";
import { useAuth } from "../auth/AuthProvider";
import { useCore, useCoreState } from "../../core/state";
import { Modal } from "../../ui/Modal";
import { t } from "../../text";
import { disconnectGithub } from "./connect";
import { KNOWN_SERVICES } from "./links";
import { Group, Row, SwitchRow } from "./rows";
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
      <AccountInformation />
      <ProfileGroup />
      <ConnectedServices />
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
      <PrivacyGroup />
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

async function copyValue(text: string) {
  try {
    await clipboard.writeText(text);
  } catch {
    Modal.alert(t("common.error"), t("markdown.copyFailed"));
  }
}

function AccountInformation() {
  const { client } = useCore();
  const signedIn = useCoreState((s) => s.auth.status === "signedIn");
  const [ids, setIds] = useState<{ publicId: string; anonId: string } | null>(null);
  useEffect(() => {
    if (!signedIn) return;
    let live = true;
    client.call("auth.account", {}).then(
      (answer) => live && setIds(answer),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [client, signedIn]);
  const idRow = (title: string, value: string | undefined, testId: string) =>
    value ? (
      <Row title={title} subtitle={value} onPress={() => void copyValue(value)} testId={testId} right={<span className="row-detail">{t("common.copy")}</span>} />
    ) : (
      <Row title={title} detail={t("settingsAccount.notAvailable")} testId={testId} />
    );
  return (
    <Group title={t("settingsAccount.accountInformation")}>
      <Row title={t("settingsAccount.status")} detail={signedIn ? t("settingsAccount.statusActive") : t("settingsAccount.statusNotAuthenticated")} testId="account-status" />
      {idRow(t("settingsAccount.anonymousId"), ids?.anonId, "account-anon-id")}
      {idRow(t("settingsAccount.publicId"), ids?.publicId, "account-public-id")}
    </Group>
  );
}

function ProfileGroup() {
  const { client } = useCore();
  const profile = useCoreState((s) => s.profile);
  const name = [profile.firstName, profile.lastName].filter(Boolean).join(" ");
  const github = profile.github;
  const [busy, press] = useZeltoAction(() => disconnectGithub(client));
  if (!name && !github && !profile.avatar) return null;
  const avatarUrl = profile.avatar?.url ?? github?.avatar_url;
  return (
    <Group title={t("settingsAccount.profile")} testId="group-profile">
      {name && <Row title={t("settingsAccount.name")} detail={name} />}
      {github && (
        <Row
          title={t("settingsAccount.github")}
          detail={`@${github.login}`}
          subtitle={t("settingsAccount.tapToDisconnect")}
          icon={avatarUrl ? <img className="row-avatar" src={avatarUrl} width={28} height={28} alt="" /> : "github"}
          onPress={press}
          busy={busy}
          testId="account-github"
        />
      )}
    </Group>
  );
}

function ServiceRow({ id, name, icon }: (typeof KNOWN_SERVICES)[number]) {
  const { client } = useCore();
  const [busy, press] = useZeltoAction(async () => {
    const sure = await Modal.confirm(t("modals.disconnectService", { service: name }), t("modals.disconnectServiceConfirm", { service: name }), {
      confirmText: t("modals.disconnect"),
      destructive: true,
    });
    if (!sure) return;
    try {
      await client.call("connect.disconnect", { service: id });
    } catch {
      Modal.alert(t("common.error"), t("errors.disconnectServiceFailed", { service: name }));
    }
  });
  return <Row title={name} detail={t("settingsAccount.statusActive")} subtitle={t("settingsAccount.tapToDisconnect")} icon={icon} onPress={press} busy={busy} testId={`service-${id}`} />;
}

function ConnectedServices() {
  const connected = useCoreState((s) => s.profile.connectedServices);
  const shown = KNOWN_SERVICES.filter((service) => connected.includes(service.id));
  if (shown.length === 0) return null;
  return (
    <Group title={t("settings.connectedAccounts")} testId="group-services">
      {shown.map((service) => (
        <ServiceRow key={service.id} {...service} />
      ))}
    </Group>
  );
}

function PrivacyGroup() {
  const { applySettings } = useCore();
  const optedOut = useCoreState((s) => s.settings.analyticsOptOut);
  return (
    <Group title={t("settingsAccount.privacy")} footer={t("settingsAccount.privacyDescription")}>
      <SwitchRow
        title={t("settingsAccount.analytics")}
        subtitle={optedOut ? t("settingsAccount.analyticsDisabled") : t("settingsAccount.analyticsEnabled")}
        value={!optedOut}
        onChange={(on) => void applySettings({ analyticsOptOut: !on }).catch(alertFailure)}
        testId="switch-analytics"
      />
    </Group>
  );
}

export function alertFailure(e: unknown) {
  Modal.alert(t("common.error"), e instanceof Error ? e.message : String(e));
}
