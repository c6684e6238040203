import { useCore, useCoreState } from "../../core/state";
import { Modal } from "../../ui/Modal";
import { t } from "../../text";
import type { ThemePreference } from "../../theme/theme";
import { NotAvailable } from "../../ui/NotAvailable";

const NEXT: Record<ThemePreference, ThemePreference> = { adaptive: "light", light: "dark", dark: "adaptive" };

/** The theme group of the appearance screen; the display group comes with the settings screens. */
export function SettingsAppearance() {
  const { applyLocalSettings } = useCore();
  const mode = useCoreState((s) => s.localSettings.themePreference);

  const cycle = async () => {
    try {
      await applyLocalSettings({ themePreference: NEXT[mode] ?? "adaptive" });
    } catch (e) {
      Modal.alert(t("common.error"), e instanceof Error ? e.message : String(e));
    }
  };

  return (
    <div className="grouped-list">
      <div className="group">
        <div className="group-title">{t("settingsAppearance.theme")}</div>
        <div className="group-body">
          <button className="row" onClick={cycle} data-testid="theme-row" data-mode={mode}>
            <span className="row-text">
              <span className="row-title">{t("settings.appearance")}</span>
              <span className="row-subtitle">{t(`settingsAppearance.themeDescriptions.${mode}`)}</span>
            </span>
            <span className="row-detail">{t(`settingsAppearance.themeOptions.${mode}`)}</span>
          </button>
        </div>
        <div className="group-footer">{t("settingsAppearance.themeDescription")}</div>
      </div>
      <NotAvailable what="The display settings" />
    </div>
  );
}
