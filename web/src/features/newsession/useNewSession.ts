// The new-session state as the core publishes it, and the intents that change it.
import { useCallback, useEffect, useState } from "react";
import type { NewSessionState, StartOutcome } from "../../bridge/protocol";
import { useCore, useCoreState } from "../../core/state";

export type Intent = { type: string } & Record<string, unknown>;

export function useNewSessionIntent() {
  const { client } = useCore();
  return useCallback(
    async (intent: Intent): Promise<StartOutcome> => {
      const { outcome } = await client.call("newSession.intent", { intent });
      return outcome;
    },
    [client],
  );
}

/** Follows the published state; null until the first one arrives. */
export function useNewSessionState(): NewSessionState | null {
  const { client } = useCore();
  const [state, setState] = useState<NewSessionState | null>(null);
  useEffect(() => client.on("newSession.state", (d) => setState(d)), [client]);
  const settings = useCoreState((s) => s.settings);
  const machines = useCoreState((s) => s.store.machines);
  // Settings or machines changed elsewhere: let the core apply them to the screen.
  useEffect(() => {
    client.call("newSession.intent", { intent: { type: "refresh" } }).catch(() => {});
  }, [client, settings, machines]);
  return state;
}

/**
 * Opens the screen's state in the core while the screen is shown, then asks
 * the chosen machine which agents it has (again whenever the machine changes).
 */
export function useOpenNewSession(open: { prompt?: string; machineId?: string; path?: string }, machineId: string | null) {
  const { client } = useCore();
  const { prompt, machineId: routeMachine, path } = open;
  const [opened, setOpened] = useState(false);
  useEffect(() => {
    let live = true;
    const intent: Intent = { type: "open" };
    if (prompt) intent.prompt = prompt;
    if (routeMachine) intent.machineId = routeMachine;
    if (path) intent.path = path;
    client.call("newSession.intent", { intent }).then(
      () => live && setOpened(true),
      () => live && setOpened(true),
    );
    return () => {
      live = false;
      // A picker pushed over the screen unmounts it; the choices stay open in the core until the screen is left.
      if (!window.location.pathname.startsWith("/new")) client.call("newSession.intent", { intent: { type: "close" } }).catch(() => {});
    };
  }, [client, prompt, routeMachine, path]);
  useEffect(() => {
    if (!opened || !machineId) return;
    client.call("newSession.intent", { intent: { type: "detect" } }).catch(() => {});
  }, [client, opened, machineId]);
}
