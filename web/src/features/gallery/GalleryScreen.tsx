// The gallery as a screen of the app, for developers only: it shows sample
// tool cards whose buttons would otherwise look like real actions.
import { useMemo } from "react";
import { useCore, useLocalSettings, useSettings } from "../../core/state";
import { NotAvailable } from "../../ui/NotAvailable";
import { bridgeActions, ConversationActionsProvider } from "../tools/actions";
import { Gallery } from "./Gallery";

export function GalleryScreen() {
  const { client } = useCore();
  const { devModeEnabled } = useLocalSettings();
  const { showLineNumbersInToolViews, wrapLinesInDiffs } = useSettings();
  const actions = useMemo(() => {
    // only opening links reaches the core; answers and messages go nowhere
    const real = bridgeActions(client, { showLineNumbersInToolViews, wrapLinesInDiffs, devModeEnabled: true });
    return {
      ...real,
      allow: async () => {},
      deny: async () => {},
      setPermissionMode: async () => {},
      sendMessage: async () => {},
    };
  }, [client, showLineNumbersInToolViews, wrapLinesInDiffs]);
  if (!devModeEnabled) return <NotAvailable />;
  return (
    <ConversationActionsProvider value={actions}>
      <Gallery />
    </ConversationActionsProvider>
  );
}
