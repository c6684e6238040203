import { lazyScreen, type RouteDef, type ScreenComponent } from "../../nav/routes";

const screen = <K extends string>(load: () => Promise<Record<K, ScreenComponent>>, name: K) =>
  lazyScreen(() => load().then((m) => ({ default: m[name] })));

export const settingsRoutes: RouteDef[] = [
  {
    pattern: "settings/index",
    header: "shown",
    titleKey: "settings.title",
    backTitleKey: "common.home",
    screen: screen(() => import("./SettingsView"), "SettingsView"),
  },
  { pattern: "settings/account", header: "default", titleKey: "settings.account", screen: screen(() => import("./SettingsAccount"), "SettingsAccount") },
  { pattern: "settings/appearance", header: "default", titleKey: "settings.appearance", screen: screen(() => import("./SettingsAppearance"), "SettingsAppearance") },
  { pattern: "settings/features", header: "default", titleKey: "settings.features", screen: screen(() => import("./SettingsFeatures"), "SettingsFeatures") },
  { pattern: "settings/about", header: "default", titleText: "About Quorvel", screen: screen(() => import("./InfoScreens"), "AboutScreen") },
  { pattern: "settings/language", header: "default", titleKey: "settingsLanguage.title", screen: screen(() => import("./SettingsLanguage"), "SettingsLanguage") },
  {
    pattern: "settings/voice/language",
    header: "default",
    titleKey: "settingsVoice.language.title",
    screen: screen(() => import("./SettingsVoice"), "SettingsVoiceLanguage"),
  },
  { pattern: "settings/voice", header: "default", titleKey: "settings.voiceAssistant", screen: screen(() => import("./SettingsVoice"), "SettingsVoice") },
  {
    pattern: "settings/connect/claude",
    header: "shown",
    titleText: "Connect to Claude",
    backTitleKey: "common.back",
    screen: screen(() => import("./InfoScreens"), "ConnectClaude"),
  },
  { pattern: "install", header: "default", titleText: "Install & Updates", screen: screen(() => import("./InfoScreens"), "InstallScreen") },
  {
    pattern: "changelog",
    header: "shown",
    titleKey: "navigation.whatsNew",
    backTitleKey: "common.back",
    screen: screen(() => import("./Changelog"), "ChangelogScreen"),
  },
];
