// The page's view of the bridge protocol. Every type and name list is generated
// from the core's declaration (core/src/bridge/protocol.json) into
// protocol.generated.ts; this module only adds what is not part of it.
export * from "./protocol.generated";

/** The error half of a reply; `user` marks a text meant for the user as it stands. */
export interface BridgeErrorPayload {
  message: string;
  user: boolean;
}
