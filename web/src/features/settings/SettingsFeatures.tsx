import { useCore, useCoreState } from "../../core/state";
import { BrowserNotificationsRow } from "../notifications/BrowserNotificationsRow";
import { t } from "../../text";
import { alertFailure } from "./SettingsAccount";
import { Group, SwitchRow } from "./rows";

export function SettingsFeatures() {
  const { applySettings, applyLocalSettings } = useCore();
  const settings = useCoreState((s) => s.settings);
  const local = useCoreState((s) => s.localSettings);
  const synced = (delta: Parameters<typeof applySettings>[0]) => void applySettings(delta).catch(alertFailure);
  const device = (delta: Parameters<typeof applyLocalSettings>[0]) => void applyLocalSettings(delta).catch(alertFailure);

  return (
    <div className="grouped-list" data-testid="settings-features">
      <Group title={t("settingsFeatures.experiments")} footer={t("settingsFeatures.experimentsDescription")}>
        <SwitchRow
          title={t("settingsFeatures.experimentalFeatures")}
          subtitle={settings.experiments ? t("settingsFeatures.experimentalFeaturesEnabled") : t("settingsFeatures.experimentalFeaturesDisabled")}
          value={settings.experiments}
          onChange={(on) => synced({ experiments: on })}
          testId="switch-experiments"
        />
        <SwitchRow
          title={t("settingsFeatures.markdownCopyV2")}
          subtitle={t("settingsFeatures.markdownCopyV2Subtitle")}
          value={local.markdownCopyV2}
          onChange={(on) => device({ markdownCopyV2: on })}
          testId="switch-markdownCopyV2"
        />
        <SwitchRow
          title={t("settingsFeatures.hideInactiveSessions")}
          subtitle={t("settingsFeatures.hideInactiveSessionsSubtitle")}
          value={settings.hideInactiveSessions}
          onChange={(on) => synced({ hideInactiveSessions: on })}
          testId="switch-hideInactiveSessions"
        />
        <SwitchRow
          title={t("settingsFeatures.enhancedSessionWizard")}
          subtitle={settings.useEnhancedSessionWizard ? t("settingsFeatures.enhancedSessionWizardEnabled") : t("settingsFeatures.enhancedSessionWizardDisabled")}
          value={settings.useEnhancedSessionWizard}
          onChange={(on) => synced({ useEnhancedSessionWizard: on })}
          testId="switch-useEnhancedSessionWizard"
        />
      </Group>
      <Group title={t("settingsFeatures.webFeatures")} footer={t("settingsFeatures.webFeaturesDescription")}>
        <SwitchRow
          title={t("settingsFeatures.enterToSend")}
          subtitle={settings.agentInputEnterToSend ? t("settingsFeatures.enterToSendEnabled") : t("settingsFeatures.enterToSendDisabled")}
          value={settings.agentInputEnterToSend}
          onChange={(on) => synced({ agentInputEnterToSend: on })}
          testId="switch-agentInputEnterToSend"
        />
        <SwitchRow
          title={t("settingsFeatures.commandPalette")}
          subtitle={local.commandPaletteEnabled ? t("settingsFeatures.commandPaletteEnabled") : t("settingsFeatures.commandPaletteDisabled")}
          value={local.commandPaletteEnabled}
          onChange={(on) => device({ commandPaletteEnabled: on })}
          testId="switch-commandPaletteEnabled"
        />
      </Group>
      <Group title={t("notifications.title")} footer={t("notifications.footer")} testId="group-notifications">
        <SwitchRow
          title={t("notifications.switchPermissions")}
          value={local.notifyPermissions}
          onChange={(on) => device({ notifyPermissions: on })}
          testId="switch-notifyPermissions"
        />
        <SwitchRow
          title={t("notifications.switchTurnFinished")}
          value={local.notifyTurnFinished}
          onChange={(on) => device({ notifyTurnFinished: on })}
          testId="switch-notifyTurnFinished"
        />
        <SwitchRow
          title={t("notifications.switchFailures")}
          value={local.notifyFailures}
          onChange={(on) => device({ notifyFailures: on })}
          testId="switch-notifyFailures"
        />
        <BrowserNotificationsRow />
      </Group>
    </div>
  );
}
