// The interface language. The language is fixed when the page starts, so a
// new choice is stored and the page reloaded.
import { useCore, useCoreState } from "../../core/state";
import { SUPPORTED_LANGUAGES, chooseLanguage, getLanguageNativeName, isSupportedLanguage, t } from "../../text";
import { Modal } from "../../ui/Modal";
import { alertFailure } from "./SettingsAccount";
import { deviceLanguages } from "./SettingsAppearance";
import { Group, Row } from "./rows";

/** How the page starts again; tests replace it. */
export const languageReload = { delayMs: 100, run: () => window.location.reload() };

export function SettingsLanguage() {
  const { applySettings } = useCore();
  const stored = useCoreState((s) => s.settings.preferredLanguage);
  const normalized = stored === "zh" ? "zh-Hans" : stored;
  const current = isSupportedLanguage(normalized) ? normalized : null;
  const automatic = getLanguageNativeName(chooseLanguage(null, deviceLanguages()));

  const choose = async (code: string | null) => {
    if (code === current) return;
    const sure = await Modal.confirm(t("settingsLanguage.needsRestart"), t("settingsLanguage.needsRestartMessage"));
    if (!sure) return;
    try {
      await applySettings({ preferredLanguage: code });
    } catch (e) {
      alertFailure(e);
      return;
    }
    setTimeout(() => languageReload.run(), languageReload.delayMs);
  };

  return (
    <div className="grouped-list" data-testid="settings-language">
      <Group>
        <Row
          title={t("settingsLanguage.automatic")}
          subtitle={`${t("settingsLanguage.automaticSubtitle")} (${automatic})`}
          selected={current === null}
          onPress={() => void choose(null)}
          testId="language-auto"
        />
        {SUPPORTED_LANGUAGES.map((language) => (
          <Row key={language.code} title={language.nativeName} selected={current === language.code} onPress={() => void choose(language.code)} testId={`language-${language.code}`} />
        ))}
      </Group>
    </div>
  );
}
