// Theme, interface language and display switches. Every switch writes one
// setting through the core.
import { useCore, useCoreState } from "../../core/state";
import { useNavigation } from "../../nav/router";
import type { Settings } from "../../settings/defaults";
import { chooseLanguage, getLanguageNativeName, isSupportedLanguage, t, type PlainTextKey } from "../../text";
import { alertFailure } from "./SettingsAccount";
import { nextAvatarStyle, shownAvatarStyle, THEME_CYCLE } from "./logic";
import { Group, Row, SwitchRow } from "./rows";

type BoolSetting =
  | "compactSessionView"
  | "viewInline"
  | "expandTodos"
  | "showLineNumbers"
  | "showLineNumbersInToolViews"
  | "wrapLinesInDiffs"
  | "alwaysShowContextSize";

const DISPLAY_SWITCHES: { key: BoolSetting; title: PlainTextKey; subtitle: PlainTextKey }[] = [
  { key: "compactSessionView", title: "settingsAppearance.compactSessionView", subtitle: "settingsAppearance.compactSessionViewDescription" },
  { key: "viewInline", title: "settingsAppearance.inlineToolCalls", subtitle: "settingsAppearance.inlineToolCallsDescription" },
  { key: "expandTodos", title: "settingsAppearance.expandTodoLists", subtitle: "settingsAppearance.expandTodoListsDescription" },
  { key: "showLineNumbers", title: "settingsAppearance.showLineNumbersInDiffs", subtitle: "settingsAppearance.showLineNumbersInDiffsDescription" },
  { key: "showLineNumbersInToolViews", title: "settingsAppearance.showLineNumbersInToolViews", subtitle: "settingsAppearance.showLineNumbersInToolViewsDescription" },
  { key: "wrapLinesInDiffs", title: "settingsAppearance.wrapLinesInDiffs", subtitle: "settingsAppearance.wrapLinesInDiffsDescription" },
  { key: "alwaysShowContextSize", title: "settingsAppearance.alwaysShowContextSize", subtitle: "settingsAppearance.alwaysShowContextSizeDescription" },
];

/** The device's languages in order of preference. */
export function deviceLanguages(): readonly string[] {
  if (typeof navigator === "undefined") return [];
  return navigator.languages?.length ? navigator.languages : navigator.language ? [navigator.language] : [];
}

/** "Automatic (<what automatic picks>)". */
export function automaticLabel(): string {
  return `${t("settingsLanguage.automatic")} (${getLanguageNativeName(chooseLanguage(null, deviceLanguages()))})`;
}

export function SettingsAppearance() {
  const { applySettings, applyLocalSettings } = useCore();
  const nav = useNavigation();
  const mode = useCoreState((s) => s.localSettings.themePreference);
  const settings = useCoreState((s) => s.settings);
  const avatar = shownAvatarStyle(settings.avatarStyle);
  const preferred = settings.preferredLanguage === "zh" ? "zh-Hans" : settings.preferredLanguage;
  const languageDetail = preferred === null ? automaticLabel() : isSupportedLanguage(preferred) ? getLanguageNativeName(preferred) : t("settingsLanguage.automatic");

  const apply = (delta: Partial<Settings>) => void applySettings(delta).catch(alertFailure);

  return (
    <div className="grouped-list" data-testid="settings-appearance">
      <Group title={t("settingsAppearance.theme")} footer={t("settingsAppearance.themeDescription")}>
        <Row
          title={t("settings.appearance")}
          subtitle={t(`settingsAppearance.themeDescriptions.${mode}`)}
          detail={t(`settingsAppearance.themeOptions.${mode}`)}
          onPress={() => void applyLocalSettings({ themePreference: THEME_CYCLE[mode] ?? "adaptive" }).catch(alertFailure)}
          testId="theme-row"
          data={{ "data-mode": mode }}
        />
      </Group>
      <Group title={t("settingsLanguage.title")} footer={t("settingsLanguage.description")}>
        <Row title={t("settingsLanguage.currentLanguage")} detail={languageDetail} onPress={() => nav.push("/settings/language")} chevron testId="language-row" />
      </Group>
      <Group title={t("settingsAppearance.display")} footer={t("settingsAppearance.displayDescription")}>
        {DISPLAY_SWITCHES.map(({ key, title, subtitle }) => (
          <SwitchRow key={key} title={t(title)} subtitle={t(subtitle)} value={settings[key]} onChange={(on) => apply({ [key]: on })} testId={`switch-${key}`} />
        ))}
        <Row
          title={t("settingsAppearance.avatarStyle")}
          subtitle={t("settingsAppearance.avatarStyleDescription")}
          detail={t(`settingsAppearance.avatarOptions.${avatar}`)}
          onPress={() => apply({ avatarStyle: nextAvatarStyle(settings.avatarStyle) })}
          testId="avatar-row"
        />
        <SwitchRow
          title={t("settingsAppearance.showFlavorIcons")}
          subtitle={t("settingsAppearance.showFlavorIconsDescription")}
          value={settings.showFlavorIcons}
          onChange={(on) => apply({ showFlavorIcons: on })}
          testId="switch-showFlavorIcons"
        />
      </Group>
    </div>
  );
}
