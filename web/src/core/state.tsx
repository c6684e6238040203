// What the core publishes, as the screens see it: the hello snapshot, then the
// events that replace its parts. The UI keeps no account state of its own; a
// setter asks the core and the core's answer (or event) updates the view.
// The mirror is an external store: a component reads it through a selector and
// renders again only when what it selected changed.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, useSyncExternalStore, type ReactNode } from "react";
import type { BridgeClient } from "../bridge/client";
import type { AuthState, BridgeEvents, HelloResult, ServerState, SocketStatus } from "../bridge/protocol";
import { customServerLabel } from "../features/server/serverForm";
import {
  localSettingsDefaults,
  profileDefaults,
  settingsDefaults,
  withDefaults,
  type LocalSettings,
  type Profile,
  type Settings,
} from "../settings/defaults";
import { isThemePreference } from "../theme/theme";
import { SessionMessages, type SessionMessagesView } from "./messages";
import { applyStorePatch, storeFromSnapshot, type StoreState } from "./store";
import { EarlyEvents, STATE_EVENTS, type StateEvent } from "./earlyEvents";

/** Realtime channel status as the status line shows it. */
export type { SocketStatus };

const SOCKET_STATUSES: readonly SocketStatus[] = ["disconnected", "connecting", "connected", "error"];
function normalizeSocketStatus(value: unknown): SocketStatus {
  return SOCKET_STATUSES.includes(value as SocketStatus) ? (value as SocketStatus) : "disconnected";
}

export interface CoreState {
  hello: HelloResult;
  auth: AuthState;
  settings: Settings;
  settingsVersion: number | null;
  localSettings: LocalSettings;
  profile: Profile;
  socketStatus: SocketStatus;
  /** A custom relay server as "host:port", or null for the default one. */
  customServer: string | null;
  /** The signed-in account's store (sessions, machines, lists, ...). */
  store: StoreState;
  /** Counts store replacements; message subscriptions start again on each. */
  storeEpoch: number;
}

/** Local settings as the UI may rely on them, whatever the core sent. */
export function normalizeLocalSettings(raw: unknown): LocalSettings {
  const local = withDefaults(localSettingsDefaults, raw);
  if (!isThemePreference(local.themePreference)) local.themePreference = "adaptive";
  return local;
}

/** Until the core serves a snapshot, a missing one means signed out with default settings. */
export function normalizeAuth(raw: Partial<AuthState> | undefined): AuthState {
  const status = raw?.status;
  return {
    status: status === "signedIn" || status === "failed" ? status : "signedOut",
    error: typeof raw?.error === "string" ? raw.error : null,
  };
}

export function stateFromHello(hello: HelloResult): CoreState {
  const snapshot = hello.snapshot;
  return {
    hello,
    auth: normalizeAuth(snapshot?.auth),
    settings: withDefaults(settingsDefaults, snapshot?.settings),
    settingsVersion: typeof snapshot?.settingsVersion === "number" ? snapshot.settingsVersion : null,
    localSettings: normalizeLocalSettings(snapshot?.localSettings),
    profile: withDefaults(profileDefaults, snapshot?.profile),
    socketStatus: normalizeSocketStatus(snapshot?.socketStatus),
    customServer: null,
    store: storeFromSnapshot(snapshot?.store),
    storeEpoch: 0,
  };
}

/** The mirror of the core's state, with change notification for selectors. */
export class CoreStore {
  private listeners = new Set<() => void>();
  constructor(private state: CoreState) {}

  getState = (): CoreState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  update(change: (state: CoreState) => CoreState): void {
    const next = change(this.state);
    if (next === this.state) return;
    this.state = next;
    for (const listener of [...this.listeners]) listener();
  }
}

interface CoreContextValue {
  store: CoreStore;
  client: BridgeClient;
  messages: SessionMessages;
  applySettings(delta: Partial<Settings>): Promise<void>;
  applyLocalSettings(delta: Partial<LocalSettings>): Promise<void>;
  /** Takes the core's answer about the relay server (read or changed) into the state. */
  serverChanged(config: ServerState): void;
}

const CoreContext = createContext<CoreContextValue | null>(null);

export { EarlyEvents } from "./earlyEvents";

export function CoreProvider({ client, initial, early, children }: { client: BridgeClient; initial: CoreState; early?: EarlyEvents; children: ReactNode }) {
  const [store] = useState(() => new CoreStore(initial));
  const [messages] = useState(() => new SessionMessages(client));

  useEffect(() => {
    const set = (change: (s: CoreState) => CoreState) => store.update(change);
    const apply: { [E in StateEvent]: (d: BridgeEvents[E]) => void } = {
      "settings.changed": (d) =>
        set((s) => ({ ...s, settings: withDefaults(settingsDefaults, d?.settings), settingsVersion: d?.version ?? null })),
      "localSettings.changed": (d) => set((s) => ({ ...s, localSettings: normalizeLocalSettings(d?.localSettings) })),
      "profile.changed": (d) => set((s) => ({ ...s, profile: withDefaults(profileDefaults, d?.profile) })),
      "auth.changed": (d) => set((s) => ({ ...s, auth: normalizeAuth(d) })),
      "socket.status": (d) => set((s) => ({ ...s, socketStatus: normalizeSocketStatus(d?.status) })),
      "store.changed": (d) => set((s) => ({ ...s, store: applyStorePatch(s.store, d) })),
      "store.reset": (d) => {
        set((s) => ({ ...s, store: storeFromSnapshot(d?.store), storeEpoch: s.storeEpoch + 1 }));
        // The core ended every subscription with the old store.
        messages.restart();
      },
    };
    const dispatch = (event: StateEvent, data: unknown) => (apply[event] as (d: unknown) => void)(data);
    const offs = [...STATE_EVENTS.map((event) => client.on(event, (data) => dispatch(event, data))), messages.attach()];
    // Listening now: what came before goes first, in order, with nothing in between.
    for (const { event, data } of early?.drain() ?? []) dispatch(event, data);
    return () => offs.forEach((off) => off());
  }, [client, store, messages, early]);

  const serverChanged = useCallback(
    (config: ServerState) => store.update((s) => ({ ...s, customServer: customServerLabel(config) })),
    [store],
  );

  // The core refetches when the window comes back into view; it must know when it is hidden.
  useEffect(() => {
    const report = () => {
      client.call("app.visibility", { state: document.hidden ? "background" : "active" }).catch(() => {});
    };
    document.addEventListener("visibilitychange", report);
    return () => document.removeEventListener("visibilitychange", report);
  }, [client]);

  // The headers name a custom server; a core without the call leaves the default.
  useEffect(() => {
    client.call("server.get", {}).then(serverChanged, () => {});
  }, [client, serverChanged]);

  const value = useMemo<CoreContextValue>(
    () => ({
      store,
      client,
      messages,
      async applySettings(delta) {
        const { settings } = await client.call("settings.apply", { delta });
        store.update((s) => ({ ...s, settings: withDefaults(settingsDefaults, settings) }));
      },
      async applyLocalSettings(delta) {
        const { localSettings } = await client.call("localSettings.apply", { delta });
        store.update((s) => ({ ...s, localSettings: normalizeLocalSettings(localSettings) }));
      },
      serverChanged,
    }),
    [store, client, messages, serverChanged],
  );
  return <CoreContext.Provider value={value}>{children}</CoreContext.Provider>;
}

/** The bridge and the setters; reading state goes through `useCoreState`. */
export function useCore(): CoreContextValue {
  const value = useContext(CoreContext);
  if (!value) throw new Error("useCore must be used within a CoreProvider");
  return value;
}

/**
 * A part of the core's state. The selector must return something the state
 * already holds (or a primitive), not a new object per call: the component
 * renders again only when the selected value changes identity.
 */
export function useCoreState<T>(selector: (state: CoreState) => T): T {
  const { store } = useCore();
  return useSyncExternalStore(store.subscribe, () => selector(store.getState()));
}

export const useSettings = () => useCoreState((s) => s.settings);
export const useLocalSettings = () => useCoreState((s) => s.localSettings);
export const useStore = () => useCoreState((s) => s.store);

export type { SessionMessagesView };

const NO_MESSAGES: SessionMessagesView = { messages: [], isLoaded: false, hasOlder: false, error: null };

/**
 * A session's conversation while the calling screen is shown. Views of the
 * same session share one subscription (the core then refreshes the session);
 * the last one to go unsubscribes.
 */
/** Asks for the page of messages before the oldest one held (for a reader scrolling back). */
export function useLoadOlderMessages(sessionId: string | null): () => void {
  const { messages } = useCore();
  return useCallback(() => {
    if (sessionId) messages.loadOlder(sessionId);
  }, [messages, sessionId]);
}

export function useSessionMessages(sessionId: string | null): SessionMessagesView {
  const { messages } = useCore();
  const subscribe = useCallback(
    (listener: () => void) => (sessionId ? messages.acquire(sessionId, listener) : () => {}),
    [messages, sessionId],
  );
  return useSyncExternalStore(subscribe, () => (sessionId ? messages.view(sessionId) : NO_MESSAGES));
}
