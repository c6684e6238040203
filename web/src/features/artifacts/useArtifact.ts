import { useEffect, useRef, useState } from "react";
import type { Artifact } from "../../bridge/protocol";
import { useCore, useCoreState } from "../../core/state";

export type Loaded = { state: "loading" } | { state: "error" } | { state: "ready"; artifact: Artifact };

/**
 * The artifact with its body. A body not loaded yet (or an artifact the store
 * does not hold, opened by its route) is fetched once per body version; a
 * fetch that fails leaves the error state rather than trying again by itself.
 */
export function useArtifactWithBody(id: string): Loaded {
  const { client } = useCore();
  const artifact = useCoreState((s) => s.store.artifacts[id]) as Artifact | undefined;
  const [failed, setFailed] = useState<string | null>(null);
  const tried = useRef<string | null>(null);
  const need = artifact === undefined ? `${id}:missing` : artifact.body === undefined ? `${id}:${artifact.bodyVersion ?? ""}` : null;

  useEffect(() => {
    if (need === null || tried.current === need) return;
    tried.current = need;
    let live = true;
    client.call("artifacts.fetch", { id }).then(
      (r) => {
        if (live && !r.artifact) setFailed(need);
      },
      () => {
        if (live) setFailed(need);
      },
    );
    return () => {
      live = false;
    };
  }, [client, id, need]);

  if (artifact && artifact.body !== undefined) return { state: "ready", artifact };
  return failed !== null && failed === need ? { state: "error" } : { state: "loading" };
}
