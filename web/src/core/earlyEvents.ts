// Kept apart from the state module, which pulls in most of the app: the entry
// script starts the hello call with it before the app's code has loaded.
import type { BridgeClient } from "../bridge/client";

/** The events the provider applies to the state. */
export const STATE_EVENTS = ["settings.changed", "localSettings.changed", "profile.changed", "auth.changed", "socket.status", "store.changed", "store.reset"] as const;
export type StateEvent = (typeof STATE_EVENTS)[number];

/**
 * Holds the state events that arrive between the hello reply and the provider's
 * listeners (a sign-in finishing during start-up sends its `auth.changed` and
 * `store.reset` then); the provider applies them in order when it attaches.
 * Start it right after the hello reply, before anything else runs.
 */
export class EarlyEvents {
  private events: { event: StateEvent; data: unknown }[] = [];
  private offs: (() => void)[];
  constructor(client: BridgeClient) {
    this.offs = STATE_EVENTS.map((event) => client.on(event, (data) => this.events.push({ event, data })));
  }
  /** Stops recording and hands over what came. */
  drain() {
    this.offs.forEach((off) => off());
    this.offs = [];
    return this.events.splice(0);
  }
}
