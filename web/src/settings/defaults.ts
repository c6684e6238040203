// The defaults of the records the core owns. The UI uses them only until the
// core's snapshot arrives (first paint) or when the core has none to give.
// They come from the bridge declaration, which the core's defaults are tested against.
export type { LocalSettings, Profile, Settings } from "../bridge/protocol";
export { localSettingsDefaults, profileDefaults, settingsDefaults } from "../bridge/protocol";

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** The core sends whole records; anything it leaves out falls back to the default. */
export function withDefaults<T extends object>(defaults: Readonly<T>, value: unknown): T {
  return isObject(value) ? ({ ...defaults, ...value } as T) : { ...defaults };
}
