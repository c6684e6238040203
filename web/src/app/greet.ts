// The page's first call. Kept small and apart from the app's code, so the entry
// script can send it before that code has loaded.
import type { BridgeClient } from "../bridge/client";
import type { HelloResult } from "../bridge/protocol";
import { EarlyEvents } from "../core/earlyEvents";

export interface Greeting {
  hello: HelloResult;
  early: EarlyEvents;
}

/** `hello`, with the state events that follow its answer recorded from the moment it arrives. */
export function greet(client: BridgeClient): Promise<Greeting> {
  return client.call("hello", {}).then((hello) => {
    performance.mark("hello-answered");
    return { hello, early: new EarlyEvents(client) };
  });
}
