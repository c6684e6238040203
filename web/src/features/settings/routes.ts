import { lazyScreen, type RouteDef } from "../../nav/routes";

export const settingsRoutes: RouteDef[] = [
  { pattern: "settings/index", header: "shown", titleKey: "settings.title", backTitleKey: "common.home" },
  {
    pattern: "settings/account",
    header: "default",
    titleKey: "settings.account",
    screen: lazyScreen(() => import("./SettingsAccount").then((m) => ({ default: m.SettingsAccount }))),
  },
  {
    pattern: "settings/appearance",
    header: "default",
    titleKey: "settings.appearance",
    screen: lazyScreen(() => import("./SettingsAppearance").then((m) => ({ default: m.SettingsAppearance }))),
  },
  { pattern: "settings/features", header: "default", titleKey: "settings.features" },
  { pattern: "settings/about", header: "default", titleText: "About Quorvel" },
  { pattern: "settings/language", header: "default", titleKey: "settingsLanguage.title" },
  { pattern: "settings/voice/language", header: "default", titleKey: "settingsVoice.language.title" },
  { pattern: "settings/voice", header: "default", titleKey: "settings.voiceAssistant" },
  { pattern: "settings/connect/claude", header: "shown", titleText: "Connect to Claude", backTitleKey: "common.back" },
  { pattern: "settings/usage", header: "default", titleKey: "settings.usage" },
];
