// Typed view of the bridge protocol declared in core/src/bridge/protocol.json.
// A test checks that these names match the declaration exactly.

export type AuthStatus = "signedOut" | "signedIn" | "failed";

export interface AuthState {
  status: AuthStatus;
  /** Why start-up failed; the UI offers to sign out and start again. */
  error: string | null;
}

// The records below are typed loosely here; their screens narrow them.
export type Settings = Record<string, unknown>;
export type LocalSettings = Record<string, unknown>;
export type Profile = Record<string, unknown>;
export type NewSessionDraft = Record<string, unknown>;

export type SocketStatus = "disconnected" | "connecting" | "connected" | "error";

export interface Snapshot {
  auth: AuthState;
  socketStatus?: SocketStatus;
  settings: Settings;
  settingsVersion: number | null;
  localSettings: LocalSettings;
  profile: Profile;
}

export interface HelloResult {
  product: string;
  version: string;
  protocol: number;
  host: "desktop" | "browser";
  snapshot?: Snapshot;
}

type Empty = Record<string, never>;

export interface BridgeMethods {
  hello: { params: Record<string, never>; result: HelloResult };
  "app.ping": { params: { payload: unknown }; result: { payload: unknown } };
  "app.openExternal": { params: { url: string }; result: Empty };
  "auth.logout": { params: Empty; result: Empty };
  "settings.apply": { params: { delta: Partial<Settings> }; result: { settings: Settings } };
  "localSettings.apply": { params: { delta: Partial<LocalSettings> }; result: { localSettings: LocalSettings } };
  "drafts.get": { params: Empty; result: { drafts: Record<string, string>; permissionModes: Record<string, string> } };
  "drafts.set": { params: { sessionId: string; text: string }; result: Empty };
  "permissionModes.set": { params: { sessionId: string; mode: string }; result: Empty };
  "newSessionDraft.get": { params: Empty; result: { draft: NewSessionDraft | null } };
  "newSessionDraft.save": { params: { draft: NewSessionDraft }; result: Empty };
  "newSessionDraft.clear": { params: Empty; result: Empty };
  "tempText.store": { params: { text: string }; result: { id: string } };
  "tempText.retrieve": { params: { id: string }; result: { text: string | null } };
  "devlog.get": { params: Empty; result: { lines: string[] } };
}

export interface BridgeEvents {
  "app.pong": { payload: unknown };
  "auth.changed": AuthState;
  "settings.changed": { settings: Settings; version: number | null };
  "localSettings.changed": { localSettings: LocalSettings };
  "profile.changed": { profile: Profile };
  "devlog.appended": { lines: string[] };
  "socket.status": { status: SocketStatus };
}

export type MethodName = keyof BridgeMethods;
export type EventName = keyof BridgeEvents;

export const METHOD_NAMES: readonly MethodName[] = [
  "hello",
  "app.ping",
  "app.openExternal",
  "auth.logout",
  "settings.apply",
  "localSettings.apply",
  "drafts.get",
  "drafts.set",
  "permissionModes.set",
  "newSessionDraft.get",
  "newSessionDraft.save",
  "newSessionDraft.clear",
  "tempText.store",
  "tempText.retrieve",
  "devlog.get",
];
export const EVENT_NAMES: readonly EventName[] = [
  "app.pong",
  "auth.changed",
  "settings.changed",
  "localSettings.changed",
  "profile.changed",
  "devlog.appended",
  "socket.status",
];

export interface BridgeErrorPayload {
  message: string;
  user: boolean;
}
