// The defaults of the records the core owns. The UI uses them only until the
// core's snapshot arrives (first paint) or when the core has none to give.
export interface LocalSettings {
  debugMode: boolean;
  devModeEnabled: boolean;
  commandPaletteEnabled: boolean;
  themePreference: "light" | "dark" | "adaptive";
  markdownCopyV2: boolean;
  acknowledgedCliVersions: Record<string, string>;
  [undeclared: string]: unknown;
}

export const localSettingsDefaults: Readonly<LocalSettings> = Object.freeze({
  debugMode: false,
  devModeEnabled: false,
  commandPaletteEnabled: false,
  themePreference: "adaptive",
  markdownCopyV2: false,
  acknowledgedCliVersions: {},
});

export interface Settings {
  schemaVersion: number;
  viewInline: boolean;
  inferenceOpenAIKey: string | null;
  expandTodos: boolean;
  showLineNumbers: boolean;
  showLineNumbersInToolViews: boolean;
  wrapLinesInDiffs: boolean;
  analyticsOptOut: boolean;
  experiments: boolean;
  useEnhancedSessionWizard: boolean;
  alwaysShowContextSize: boolean;
  agentInputEnterToSend: boolean;
  avatarStyle: string;
  showFlavorIcons: boolean;
  compactSessionView: boolean;
  hideInactiveSessions: boolean;
  reviewPromptAnswered: boolean;
  reviewPromptLikedApp: boolean | null;
  voiceAssistantLanguage: string | null;
  preferredLanguage: string | null;
  recentMachinePaths: { machineId: string; path: string }[];
  lastUsedAgent: string | null;
  lastUsedPermissionMode: string | null;
  lastUsedModelMode: string | null;
  profiles: unknown[];
  lastUsedProfile: string | null;
  favoriteDirectories: string[];
  favoriteMachines: string[];
  dismissedCLIWarnings: { perMachine: Record<string, Record<string, boolean>>; global: Record<string, boolean> };
  [undeclared: string]: unknown;
}

export const settingsDefaults: Readonly<Settings> = Object.freeze({
  schemaVersion: 2,
  viewInline: false,
  inferenceOpenAIKey: null,
  expandTodos: true,
  showLineNumbers: true,
  showLineNumbersInToolViews: false,
  wrapLinesInDiffs: false,
  analyticsOptOut: false,
  experiments: false,
  useEnhancedSessionWizard: false,
  alwaysShowContextSize: false,
  agentInputEnterToSend: true,
  avatarStyle: "brutalist",
  showFlavorIcons: false,
  compactSessionView: false,
  hideInactiveSessions: false,
  reviewPromptAnswered: false,
  reviewPromptLikedApp: null,
  voiceAssistantLanguage: null,
  preferredLanguage: null,
  recentMachinePaths: [],
  lastUsedAgent: null,
  lastUsedPermissionMode: null,
  lastUsedModelMode: null,
  profiles: [],
  lastUsedProfile: null,
  favoriteDirectories: ["~/src", "~/Desktop", "~/Documents"],
  favoriteMachines: [],
  dismissedCLIWarnings: { perMachine: {}, global: {} },
});

export interface Profile {
  id: string;
  timestamp: number;
  firstName: string | null;
  lastName: string | null;
  avatar: { width: number; height: number; thumbhash?: string; path?: string; url?: string } | null;
  github: { id: number; login: string; name: string; avatar_url: string; email?: string; bio: string | null } | null;
  connectedServices: string[];
  [undeclared: string]: unknown;
}

export const profileDefaults: Readonly<Profile> = Object.freeze({
  id: "",
  timestamp: 0,
  firstName: null,
  lastName: null,
  avatar: null,
  github: null,
  connectedServices: [],
});

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** The core sends whole records; anything it leaves out falls back to the default. */
export function withDefaults<T extends object>(defaults: Readonly<T>, value: unknown): T {
  return isObject(value) ? ({ ...defaults, ...value } as T) : { ...defaults };
}
