// The voice assistant's language table comes from the core, which also maps a
// choice to the voice service; the page asks for it once.
import { useEffect, useState } from "react";
import type { BridgeClient } from "../../bridge/client";
import type { VoiceLanguage } from "../../bridge/protocol";
import { useCore } from "../../core/state";

const loaded = new WeakMap<BridgeClient, Promise<VoiceLanguage[]>>();

function load(client: BridgeClient): Promise<VoiceLanguage[]> {
  let pending = loaded.get(client);
  if (!pending) {
    pending = client.call("voice.languages", {}).then((answer) => answer.languages);
    // A failed load is asked again next time.
    pending.catch(() => loaded.delete(client));
    loaded.set(client, pending);
  }
  return pending;
}

/** The table, or null while it loads. */
export function useVoiceLanguages(): VoiceLanguage[] | null {
  const { client } = useCore();
  const [list, setList] = useState<VoiceLanguage[] | null>(null);
  useEffect(() => {
    let live = true;
    load(client).then(
      (languages) => live && setList(languages),
      () => live && setList([]),
    );
    return () => {
      live = false;
    };
  }, [client]);
  return list;
}
