// The save flow of the server screen, apart from the view so that every
// outcome can be driven directly.
import type { GreetingError, ServerState } from "../../bridge/protocol";
import { t, type PlainTextKey } from "../../text";

const GREETING_KEYS: Record<GreetingError, PlainTextKey> = {
  "Server returned an error": "server.serverReturnedError",
  "Not a valid Quorvel Server": "server.notValidZeltoServer",
  "Failed to connect to server": "server.failedToConnectToServer",
};

/** The error line for a failed greeting check, in the current language. */
export function greetingMessage(error: string | undefined): string {
  const key = GREETING_KEYS[error as GreetingError];
  if (key) return t(key);
  return error || t("server.failedToConnectToServer");
}

/** "host:port" (or the host alone) of a custom server, null for the default. */
export function customServerLabel(config: ServerState): string | null {
  if (!config.isCustom) return null;
  return config.info.port === null || config.info.port === undefined ? config.info.hostname : `${config.info.hostname}:${config.info.port}`;
}

export interface ServerSaveSteps {
  validate(url: string): Promise<{ valid: boolean; error?: string }>;
  checkGreeting(url: string): Promise<{ ok: boolean; error?: string }>;
  confirm(): Promise<boolean>;
  store(url: string): Promise<void>;
  /** The alert for an empty field. */
  alertBlank(): void;
  setError(message: string | null): void;
  setValidating(validating: boolean): void;
}

export type SaveOutcome = "blank" | "invalid" | "refused" | "declined" | "saved";

export async function saveServer(text: string, steps: ServerSaveSteps): Promise<SaveOutcome> {
  if (text.trim() === "") {
    steps.alertBlank();
    return "blank";
  }
  const validation = await steps.validate(text);
  if (!validation.valid) {
    steps.setError(validation.error || t("errors.invalidFormat"));
    return "invalid";
  }
  steps.setValidating(true);
  let greeting: { ok: boolean; error?: string };
  try {
    greeting = await steps.checkGreeting(text);
  } catch {
    greeting = { ok: false, error: "Failed to connect to server" };
  } finally {
    steps.setValidating(false);
  }
  if (!greeting.ok) {
    steps.setError(greetingMessage(greeting.error));
    return "refused";
  }
  if (!(await steps.confirm())) return "declined";
  await steps.store(text);
  return "saved";
}
