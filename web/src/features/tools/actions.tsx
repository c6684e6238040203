// What the conversation views may do, handed in by the screen that shows
// them, so the views stay independent of any one screen or of the bridge.
import { createContext, useContext, type ReactNode } from "react";
import type { BridgeClient } from "../../bridge/client";
import type { PermissionMode } from "../../bridge/protocol";

export interface PermissionAnswer {
  mode?: string;
  allowTools?: string[];
  decision?: "approved" | "approved_for_session" | "abort";
}

export interface ViewSettings {
  showLineNumbersInToolViews: boolean;
  wrapLinesInDiffs: boolean;
  devModeEnabled: boolean;
}

export interface ConversationActions {
  allow(sessionId: string, permissionId: string, answer: PermissionAnswer): Promise<void>;
  deny(sessionId: string, permissionId: string, answer: PermissionAnswer): Promise<void>;
  setPermissionMode(sessionId: string, mode: string): Promise<void>;
  sendMessage(sessionId: string, text: string): Promise<void>;
  openUrl(url: string): void;
  openMessage?(sessionId: string, messageId: string): void;
  settings: ViewSettings;
}

const inert: ConversationActions = {
  allow: async () => {},
  deny: async () => {},
  setPermissionMode: async () => {},
  sendMessage: async () => {},
  openUrl: () => {},
  settings: { showLineNumbersInToolViews: false, wrapLinesInDiffs: false, devModeEnabled: false },
};

const Context = createContext<ConversationActions>(inert);

export function ConversationActionsProvider({ value, children }: { value: ConversationActions; children: ReactNode }) {
  return <Context.Provider value={value}>{children}</Context.Provider>;
}

export const useConversationActions = () => useContext(Context);

/** The actions as bridge calls to the core. */
export function bridgeActions(client: BridgeClient, settings: ViewSettings, openMessage?: ConversationActions["openMessage"]): ConversationActions {
  return {
    allow: async (sessionId, id, answer) => void (await client.call("session.allow", { sessionId, id, ...answer })),
    deny: async (sessionId, id, answer) => void (await client.call("session.deny", { sessionId, id, ...answer })),
    setPermissionMode: async (sessionId, mode) =>
      void (await client.call("session.updatePermissionMode", { sessionId, mode: mode as PermissionMode })),
    sendMessage: async (sessionId, text) => void (await client.call("session.sendMessage", { sessionId, text })),
    openUrl: (url) => void client.call("app.openExternal", { url }).catch(() => {}),
    openMessage,
    settings,
  };
}
