// The settings index: who is signed in, linked services, machines, the
// feature screens, developer tools and the product's own pages.
import { useRef } from "react";
import { useCore, useCoreState } from "../../core/state";
import { useNavigation } from "../../nav/router";
import { t } from "../../text";
import { Logo } from "../../ui/AppHeader";
import { useZeltoAction } from "../../ui/action";
import { Modal } from "../../ui/Modal";
import { connectGithub, disconnectGithub, disconnectService } from "./connect";
import { openExternal } from "./links";
import { countTap, machineRow, type TapCount } from "./logic";
import { FALLBACK_VERSION, ISSUES_URL, PRIVACY_URL, REPO_SLUG, REPO_URL, TERMS_URL, UPSTREAM_REPO_URL } from "./product";
import { Group, Row } from "./rows";
import "./settings.css";

const CONNECTED = "var(--colors-status-connected)";
const DISCONNECTED = "var(--colors-status-disconnected)";

function ProfileHeader() {
  const profile = useCoreState((s) => s.profile);
  if (!profile.firstName) {
    return (
      <div className="settings-header" data-testid="settings-logo">
        <Logo size={72} />
      </div>
    );
  }
  const name = [profile.firstName, profile.lastName].filter(Boolean).join(" ");
  const bio = typeof (profile as { bio?: unknown }).bio === "string" ? ((profile as { bio?: string }).bio as string) : null;
  return (
    <div className="settings-header" data-testid="settings-profile">
      {profile.avatar?.url ? (
        <img className="settings-avatar" src={profile.avatar.url} width={90} height={90} alt="" />
      ) : (
        <span className="settings-avatar placeholder" aria-hidden />
      )}
      <div className="settings-profile-name">{name}</div>
      {bio && <div className="settings-profile-bio">{bio}</div>}
    </div>
  );
}

function ConnectedAccounts() {
  const { client } = useCore();
  const nav = useNavigation();
  const profile = useCoreState((s) => s.profile);
  const claudeConnected = profile.connectedServices.includes("anthropic");
  const github = profile.github;

  const [claudeBusy, pressClaude] = useZeltoAction(async () => {
    if (!claudeConnected) return nav.push("/settings/connect/claude");
    await disconnectService(client, "anthropic", "Claude");
  });
  const [githubBusy, pressGithub] = useZeltoAction(async () => {
    if (github) await disconnectGithub(client);
    else await connectGithub(client);
  });

  return (
    <Group title={t("settings.connectedAccounts")} testId="group-connected">
      <Row
        title="Claude Code"
        subtitle={claudeConnected ? t("settingsAccount.statusActive") : t("settings.connectAccount")}
        icon="claude"
        iconColor="#D97757"
        onPress={pressClaude}
        busy={claudeBusy}
        testId="row-claude"
      />
      <Row
        title={t("settings.github")}
        subtitle={github ? t("settings.githubConnected", { login: github.login }) : t("settings.connectGithubAccount")}
        icon="github"
        iconColor={github ? CONNECTED : "var(--colors-text-secondary)"}
        onPress={pressGithub}
        busy={githubBusy}
        testId="row-github"
      />
    </Group>
  );
}

function Machines() {
  const machines = useCoreState((s) => s.store.machines);
  const nav = useNavigation();
  const list = Object.values(machines);
  if (list.length === 0) return null;
  return (
    <Group title={t("settings.machines")} testId="group-machines">
      {list.map((machine) => {
        const row = machineRow(machine, (online) => (online ? t("status.online") : t("status.offline")));
        return (
          <Row
            key={machine.id}
            title={row.title}
            subtitle={row.subtitle}
            icon="desktop"
            iconColor={machine.active ? CONNECTED : DISCONNECTED}
            onPress={() => nav.push(`/machine/${encodeURIComponent(machine.id)}`)}
            chevron
            testId="row-machine"
          />
        );
      })}
    </Group>
  );
}

function VersionRow() {
  const { applyLocalSettings } = useCore();
  const version = useCoreState((s) => s.hello.version) || FALLBACK_VERSION;
  const devMode = useCoreState((s) => s.localSettings.devModeEnabled);
  const taps = useRef<TapCount>({ count: 0, last: 0 });
  const press = () => {
    const { next, toggle } = countTap(taps.current, Date.now());
    taps.current = next;
    if (!toggle) return;
    const enabled = !devMode;
    applyLocalSettings({ devModeEnabled: enabled }).then(
      () => Modal.alert(t("modals.developerMode"), enabled ? t("modals.developerModeEnabled") : t("modals.developerModeDisabled")),
      (e: unknown) => Modal.alert(t("common.error"), e instanceof Error ? e.message : String(e)),
    );
  };
  return <Row title={t("common.version")} detail={version} onPress={press} testId="row-version" />;
}

export function SettingsView() {
  const { client } = useCore();
  const nav = useNavigation();
  const experiments = useCoreState((s) => s.settings.experiments);
  const devMode = useCoreState((s) => s.localSettings.devModeEnabled);
  const open = (url: string) => () => openExternal(client, url);

  return (
    <div className="grouped-list settings-view" data-testid="settings-view">
      <ProfileHeader />
      <ConnectedAccounts />
      <Machines />
      <Group title={t("settings.features")} testId="group-features">
        <Row title={t("settings.account")} subtitle={t("settings.accountSubtitle")} icon="personCircle" iconColor="#007AFF" onPress={() => nav.push("/settings/account")} chevron testId="row-account" />
        <Row title={t("settings.appearance")} subtitle={t("settings.appearanceSubtitle")} icon="palette" iconColor="#5856D6" onPress={() => nav.push("/settings/appearance")} chevron testId="row-appearance" />
        <Row title={t("settings.voiceAssistant")} subtitle={t("settings.voiceAssistantSubtitle")} icon="mic" iconColor="#34C759" onPress={() => nav.push("/settings/voice")} chevron testId="row-voice" />
        <Row title={t("settings.featuresTitle")} subtitle={t("settings.featuresSubtitle")} icon="flask" iconColor="#FF9500" onPress={() => nav.push("/settings/features")} chevron testId="row-features" />
        <Row title={t("settings.profiles")} subtitle={t("settings.profilesSubtitle")} icon="person" iconColor="#AF52DE" onPress={() => nav.push("/settings/profiles")} chevron testId="row-profiles" />
        {experiments && (
          <Row title={t("settings.usage")} subtitle={t("settings.usageSubtitle")} icon="chart" iconColor="#007AFF" onPress={() => nav.push("/settings/usage")} chevron testId="row-usage" />
        )}
      </Group>
      {devMode && (
        <Group title={t("settings.developer")} testId="group-developer">
          <Row title={t("settings.developerTools")} icon="code" iconColor="#8E8E93" onPress={() => nav.push("/dev")} chevron testId="row-developer" />
        </Group>
      )}
      <Group title={t("settings.about")} footer="Quorvel is based on Zelto. Thanks to the Zelto project and all contributors." testId="group-about">
        <Row title="About Quorvel" subtitle="Project background, credits, and release channels" icon="info" iconColor="#007AFF" onPress={() => nav.push("/settings/about")} chevron testId="row-about" />
        <Row title="Install & Updates" subtitle="CLI, iPhone, and macOS installation guidance" icon="download" iconColor="#34C759" onPress={() => nav.push("/install")} chevron testId="row-install" />
        <Row title={t("settings.whatsNew")} subtitle={t("settings.whatsNewSubtitle")} icon="sparkles" iconColor="#FF9500" onPress={() => nav.push("/changelog")} chevron testId="row-whats-new" />
        <Row title={t("settings.github")} detail={REPO_SLUG.split("/")[1]} icon="github" onPress={open(REPO_URL)} testId="row-repo" />
        <Row title={t("settings.reportIssue")} icon="bug" iconColor="#FF3B30" onPress={open(ISSUES_URL)} testId="row-issues" />
        <Row title={t("settings.privacyPolicy")} icon="document" onPress={open(PRIVACY_URL)} testId="row-privacy" />
        <Row title={t("settings.termsOfService")} icon="document" onPress={open(TERMS_URL)} testId="row-terms" />
        <Row title="Upstream Project" subtitle="Original upstream project and acknowledgements" icon="branch" iconColor="#FF9500" onPress={open(UPSTREAM_REPO_URL)} testId="row-upstream" />
        <VersionRow />
      </Group>
    </div>
  );
}
