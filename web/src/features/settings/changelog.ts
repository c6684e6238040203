// Release notes ship with the page (changelog.json); which of them the user
// has read is kept by the core on this device.
import { useEffect, useState } from "react";
import { useCore } from "../../core/state";
import { NO_CHANGELOG, parseChangelog, type Changelog } from "./logic";

let loading: Promise<Changelog> | null = null;

/** Reads the release notes once; data that cannot be loaded counts as none. */
export function loadChangelog(fetcher: typeof fetch = fetch): Promise<Changelog> {
  loading ??= fetcher("/changelog.json")
    .then((response) => (response.ok ? response.json() : null))
    .then(parseChangelog, () => NO_CHANGELOG);
  return loading;
}

/** Forgets the loaded notes (tests). */
export function resetChangelog(): void {
  loading = null;
}

export function useChangelog(): Changelog | null {
  const [log, setLog] = useState<Changelog | null>(null);
  useEffect(() => {
    let live = true;
    loadChangelog().then((loaded) => live && setLog(loaded));
    return () => {
      live = false;
    };
  }, []);
  return log;
}

// The read mark as this page last heard it from the core, shared by every view.
const markListeners = new Set<(version: number) => void>();

/** Tells the core the user has seen `version`, and every view that shows the unread mark. */
export async function markChangelogViewed(call: (version: number) => Promise<{ version: number }>, version: number): Promise<void> {
  const { version: stored } = await call(version);
  for (const listener of markListeners) listener(stored);
}

/** True when the release notes hold a version newer than the one the user has seen. */
export function useChangelogUnread(): boolean {
  const { client } = useCore();
  const log = useChangelog();
  const [seen, setSeen] = useState<number | null>(null);
  useEffect(() => {
    let live = true;
    client.call("changelog.lastViewed", {}).then(
      (answer) => live && setSeen(answer.version),
      () => {},
    );
    const listener = (version: number) => setSeen(version);
    markListeners.add(listener);
    return () => {
      live = false;
      markListeners.delete(listener);
    };
  }, [client]);
  return log !== null && seen !== null && log.latestVersion > seen;
}
