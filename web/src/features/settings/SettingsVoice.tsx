import { useState } from "react";
import { useCore, useCoreState } from "../../core/state";
import { useNavigation } from "../../nav/router";
import { t } from "../../text";
import { alertFailure } from "./SettingsAccount";
import { filterVoiceLanguages, voiceLanguageFor } from "./logic";
import { Group, Row } from "./rows";
import { useVoiceLanguages } from "./voiceLanguages";

export function SettingsVoice() {
  const nav = useNavigation();
  const code = useCoreState((s) => s.settings.voiceAssistantLanguage);
  const list = useVoiceLanguages();
  const entry = list ? voiceLanguageFor(list, code) : undefined;
  return (
    <div className="grouped-list" data-testid="settings-voice">
      <Group title={t("settingsVoice.languageTitle")} footer={t("settingsVoice.languageDescription")}>
        <Row
          title={t("settingsVoice.preferredLanguage")}
          subtitle={t("settingsVoice.preferredLanguageSubtitle")}
          detail={entry?.displayName ?? ""}
          icon="mic"
          iconColor="#34C759"
          onPress={() => nav.push("/settings/voice/language")}
          chevron
          testId="voice-language-row"
        />
      </Group>
    </div>
  );
}

export function SettingsVoiceLanguage() {
  const { applySettings } = useCore();
  const nav = useNavigation();
  const stored = useCoreState((s) => s.settings.voiceAssistantLanguage);
  const list = useVoiceLanguages();
  const [query, setQuery] = useState("");
  if (!list) return <div className="settings-loading"><span className="spinner" /></div>;
  const current = voiceLanguageFor(list, stored);
  const shown = filterVoiceLanguages(list, query);

  const choose = async (code: string | null) => {
    try {
      await applySettings({ voiceAssistantLanguage: code });
      nav.back();
    } catch (e) {
      alertFailure(e);
    }
  };

  return (
    <div className="grouped-list" data-testid="settings-voice-language">
      <div className="settings-search">
        <input
          className="text-input"
          type="text"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          placeholder={t("settingsVoice.language.searchPlaceholder")}
          aria-label={t("settingsVoice.language.searchPlaceholder")}
          data-testid="voice-search"
        />
        {query && (
          <button className="settings-search-clear" onClick={() => setQuery("")} aria-label="Clear" data-testid="voice-search-clear">
            ×
          </button>
        )}
      </div>
      <Group title={t("settingsVoice.language.title")} footer={t("settingsVoice.language.footer", { count: shown.length })} testId="voice-languages">
        {shown.map((entry) => (
          <Row
            key={entry.code ?? "auto"}
            title={entry.displayName}
            subtitle={entry.code ?? t("settingsVoice.language.autoDetect")}
            selected={entry === current}
            onPress={() => void choose(entry.code)}
            testId="voice-language"
          />
        ))}
      </Group>
    </div>
  );
}
