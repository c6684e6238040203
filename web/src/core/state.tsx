// What the core publishes, as the screens see it: the hello snapshot, then the
// events that replace its parts. The UI keeps no account state of its own; a
// setter asks the core and the core's answer (or event) updates the view.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import type { BridgeClient } from "../bridge/client";
import type { AuthState, HelloResult, Message, ServerState, SocketStatus } from "../bridge/protocol";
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
import { applyStorePatch, storeFromSnapshot, upsertMessages, type StoreState } from "./store";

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

interface CoreContextValue {
  state: CoreState;
  client: BridgeClient;
  applySettings(delta: Partial<Settings>): Promise<void>;
  applyLocalSettings(delta: Partial<LocalSettings>): Promise<void>;
  /** Takes the core's answer about the relay server (read or changed) into the state. */
  serverChanged(config: ServerState): void;
}

const CoreContext = createContext<CoreContextValue | null>(null);

export function CoreProvider({ client, initial, children }: { client: BridgeClient; initial: CoreState; children: ReactNode }) {
  const [state, setState] = useState(initial);

  useEffect(() => {
    const offs = [
      client.on("settings.changed", (d) =>
        setState((s) => ({ ...s, settings: withDefaults(settingsDefaults, d?.settings), settingsVersion: d?.version ?? null })),
      ),
      client.on("localSettings.changed", (d) =>
        setState((s) => ({ ...s, localSettings: normalizeLocalSettings(d?.localSettings) })),
      ),
      client.on("profile.changed", (d) => setState((s) => ({ ...s, profile: withDefaults(profileDefaults, d?.profile) }))),
      client.on("auth.changed", (d) => setState((s) => ({ ...s, auth: normalizeAuth(d) }))),
      client.on("socket.status", (d) => setState((s) => ({ ...s, socketStatus: normalizeSocketStatus(d?.status) }))),
      client.on("store.changed", (d) => setState((s) => ({ ...s, store: applyStorePatch(s.store, d) }))),
      client.on("store.reset", (d) =>
        setState((s) => ({ ...s, store: storeFromSnapshot(d?.store), storeEpoch: s.storeEpoch + 1 })),
      ),
    ];
    return () => offs.forEach((off) => off());
  }, [client]);

  const serverChanged = useCallback((config: ServerState) => {
    setState((s) => ({ ...s, customServer: customServerLabel(config) }));
  }, []);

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
      state,
      client,
      async applySettings(delta) {
        const { settings } = await client.call("settings.apply", { delta });
        setState((s) => ({ ...s, settings: withDefaults(settingsDefaults, settings) }));
      },
      async applyLocalSettings(delta) {
        const { localSettings } = await client.call("localSettings.apply", { delta });
        setState((s) => ({ ...s, localSettings: normalizeLocalSettings(localSettings) }));
      },
      serverChanged,
    }),
    [state, client, serverChanged],
  );
  return <CoreContext.Provider value={value}>{children}</CoreContext.Provider>;
}

export function useCore(): CoreContextValue {
  const value = useContext(CoreContext);
  if (!value) throw new Error("useCore must be used within a CoreProvider");
  return value;
}

export const useSettings = () => useCore().state.settings;
export const useLocalSettings = () => useCore().state.localSettings;

export const useStore = () => useCore().state.store;

export interface SessionMessagesView {
  messages: Message[];
  isLoaded: boolean;
}

const NO_MESSAGES: SessionMessagesView = { messages: [], isLoaded: false };

/**
 * A session's conversation while the calling screen is shown: subscribes on
 * mount (the core then refreshes the session), follows the changed messages,
 * and unsubscribes on unmount. Starts again when the account's store is replaced.
 */
export function useSessionMessages(sessionId: string | null): SessionMessagesView {
  const { client, state } = useCore();
  const epoch = state.storeEpoch;
  const [view, setView] = useState<SessionMessagesView>(NO_MESSAGES);

  useEffect(() => {
    setView(NO_MESSAGES);
    if (!sessionId) return;
    let live = true;
    // Changes that arrive before the subscription's answer are applied on top of it.
    let pending: Message[] = [];
    let subscribed = false;
    const off = client.on("messages.changed", (d) => {
      if (!live || d?.sessionId !== sessionId || !Array.isArray(d.upserts)) return;
      if (!subscribed) {
        pending = [...pending, ...d.upserts];
        return;
      }
      setView((v) => ({ messages: upsertMessages(v.messages, d.upserts), isLoaded: d.isLoaded === true }));
    });
    client
      .call("messages.subscribe", { sessionId })
      .then((r) => {
        if (!live) return;
        subscribed = true;
        const base = Array.isArray(r?.messages) ? r.messages : [];
        setView({ messages: upsertMessages(base, pending), isLoaded: r?.isLoaded === true });
        pending = [];
      })
      .catch(() => {});
    return () => {
      live = false;
      off();
      client.call("messages.unsubscribe", { sessionId }).catch(() => {});
    };
  }, [client, sessionId, epoch]);

  return view;
}
