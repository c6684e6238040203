// The session's permission modes and models as the core's agent catalogue
// lists them, asked again whenever what they depend on changes.
import { useEffect, useState } from "react";
import type { AgentCatalogue, Session } from "../../bridge/protocol";
import { useCore } from "../../core/state";

export function useCatalogue(sessionId: string, session: Session | undefined): AgentCatalogue | null {
  const { client } = useCore();
  const [catalogue, setCatalogue] = useState<{ sessionId: string; value: AgentCatalogue } | null>(null);
  const exists = !!session;
  const mode = session?.permissionMode;
  const model = session?.modelMode;
  const metadataVersion = session?.metadataVersion;
  useEffect(() => {
    if (!exists) return;
    let live = true;
    client.call("agents.catalogue", { sessionId }).then(
      (value) => live && setCatalogue({ sessionId, value }),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [client, sessionId, exists, mode, model, metadataVersion]);
  return catalogue?.sessionId === sessionId ? catalogue.value : null;
}
