// The runner of user-triggered actions: one run at a time, and a failure told
// to the user once. A BridgeError marked `user` is a message meant for the
// user as it stands; anything else is reported with a fallback text.
import { useCallback, useRef, useState } from "react";
import { BridgeError } from "../bridge/client";
import { Modal } from "./Modal";
import { t } from "../text";

/** The message a failed action shows: the core's own text for user errors, else the fallback. */
export function actionErrorMessage(error: unknown, fallback: string): string {
  if (error instanceof BridgeError && error.user && error.message) return error.message;
  return fallback;
}

export interface ActionRunner {
  run(): Promise<void>;
  readonly running: boolean;
}

/**
 * Wraps `action` so that a start while it runs does nothing. `onError` gets
 * every failure; `onRunning` sees the running mark change.
 */
export function createActionRunner(
  action: () => Promise<unknown>,
  onError: (error: unknown) => void,
  onRunning: (running: boolean) => void = () => {},
): ActionRunner {
  let running = false;
  return {
    get running() {
      return running;
    },
    async run() {
      if (running) return;
      running = true;
      onRunning(true);
      try {
        await action();
      } catch (error) {
        onError(error);
      } finally {
        running = false;
        onRunning(false);
      }
    },
  };
}

/** Shows a failed action as an "Error" alert with its message. */
export function alertActionError(error: unknown, fallback = t("errors.unknownError")): void {
  Modal.alert(t("common.error"), actionErrorMessage(error, fallback));
}

/**
 * A screen's action: `[running, start]`. The latest `action` runs; the
 * running mark is held in a ref as well, so two clicks in one tick run once.
 */
export function useAction(action: () => Promise<unknown>, onError: (error: unknown) => void = alertActionError): [boolean, () => void] {
  const [running, setRunning] = useState(false);
  const latest = useRef({ action, onError });
  latest.current = { action, onError };
  const runner = useRef<ActionRunner | null>(null);
  if (!runner.current) {
    runner.current = createActionRunner(
      () => latest.current.action(),
      (e) => latest.current.onError(e),
      setRunning,
    );
  }
  const start = useCallback(() => void runner.current!.run(), []);
  return [running, start];
}

/** The standard runner: "Error" with the user message, "Unknown error" for anything else. */
export function useZeltoAction(action: () => Promise<unknown>): [boolean, () => void] {
  return useAction(action);
}
