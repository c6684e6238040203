// Typed view of the bridge protocol declared in core/src/bridge/protocol.json.
// A test checks that these names match the declaration exactly.

export interface HelloResult {
  product: string;
  version: string;
  protocol: number;
  host: "desktop" | "browser";
}

export interface BridgeMethods {
  hello: { params: Record<string, never>; result: HelloResult };
  "app.ping": { params: { payload: unknown }; result: { payload: unknown } };
  "app.openExternal": { params: { url: string }; result: Record<string, never> };
}

export interface BridgeEvents {
  "app.pong": { payload: unknown };
}

export type MethodName = keyof BridgeMethods;
export type EventName = keyof BridgeEvents;

export const METHOD_NAMES: readonly MethodName[] = ["hello", "app.ping", "app.openExternal"];
export const EVENT_NAMES: readonly EventName[] = ["app.pong"];

export interface BridgeErrorPayload {
  message: string;
  user: boolean;
}
