// Message subscriptions, one per session however many views show it. The
// core keeps one subscription per page and session, so a view leaving must not
// end it for another view of the same session: subscriptions are counted, and
// the last view to go unsubscribes.
import type { BridgeClient } from "../bridge/client";
import type { Message } from "../bridge/protocol";
import { upsertMessages } from "./store";

export interface SessionMessagesView {
  /** Newest first: the newest page, and the older pages the reader asked for. */
  messages: Message[];
  isLoaded: boolean;
  /** Older messages lie beyond these; `loadOlder` brings the next page. */
  hasOlder: boolean;
  /** Why the last subscribe failed; another attempt is on its way. */
  error: string | null;
}

const LOADING: SessionMessagesView = { messages: [], isLoaded: false, hasOlder: false, error: null };

/** Waits between subscribe attempts: 1 s, doubling, at most 30 s. */
export const retryDelay = (attempt: number) => Math.min(1000 * 2 ** attempt, 30000);

interface Entry {
  refs: number;
  listeners: Set<() => void>;
  view: SessionMessagesView;
  /** Changes that arrive before the subscription's answer, applied on top of it. */
  pending: Message[];
  subscribed: boolean;
  /** Bumped by every (re)subscribe, so an answer to an older one is ignored. */
  attempt: number;
  failures: number;
  retry: ReturnType<typeof setTimeout> | null;
  /** The subscribe attempt an older page is being fetched for, if any. */
  loadingOlder: number | null;
}

/** Changes to messages older than every held one wait for their page: shown now, they would sit above a gap. */
function withinHeld(view: SessionMessagesView, upserts: Message[]): Message[] {
  if (!view.hasOlder || view.messages.length === 0) return upserts;
  const oldest = view.messages[view.messages.length - 1].createdAt;
  return upserts.filter((m) => !(m.createdAt < oldest));
}

export class SessionMessages {
  private entries = new Map<string, Entry>();

  constructor(private client: BridgeClient) {}

  /** Follows `messages.changed`; returns the detach. */
  attach(): () => void {
    return this.client.on("messages.changed", (d) => {
      const entry = typeof d?.sessionId === "string" ? this.entries.get(d.sessionId) : undefined;
      if (!entry || !Array.isArray(d.upserts)) return;
      if (!entry.subscribed) {
        entry.pending = [...entry.pending, ...d.upserts];
        return;
      }
      const messages = upsertMessages(entry.view.messages, withinHeld(entry.view, d.upserts));
      this.publish(entry, { ...entry.view, messages, isLoaded: d.isLoaded === true, error: null });
    });
  }

  view(sessionId: string): SessionMessagesView {
    return this.entries.get(sessionId)?.view ?? LOADING;
  }

  /** One more view of the session; the returned function lets it go. */
  acquire(sessionId: string, listener: () => void): () => void {
    let entry = this.entries.get(sessionId);
    if (!entry) {
      entry = { refs: 0, listeners: new Set(), view: LOADING, pending: [], subscribed: false, attempt: 0, failures: 0, retry: null, loadingOlder: null };
      this.entries.set(sessionId, entry);
      this.subscribe(sessionId, entry);
    }
    entry.refs++;
    entry.listeners.add(listener);
    const held = entry;
    let released = false;
    return () => {
      if (released) return;
      released = true;
      held.listeners.delete(listener);
      if (--held.refs > 0) return;
      this.entries.delete(sessionId);
      held.attempt++;
      if (held.retry) clearTimeout(held.retry);
      this.client.call("messages.unsubscribe", { sessionId }).catch(() => {});
    };
  }

  /** After a store reset the core has dropped every subscription: start each held one again. */
  restart(): void {
    for (const [sessionId, entry] of this.entries) {
      if (entry.retry) clearTimeout(entry.retry);
      entry.retry = null;
      entry.failures = 0;
      entry.subscribed = false;
      entry.pending = [];
      this.publish(entry, LOADING);
      this.subscribe(sessionId, entry);
    }
  }

  private subscribe(sessionId: string, entry: Entry): void {
    const attempt = ++entry.attempt;
    entry.retry = null;
    this.client.call("messages.subscribe", { sessionId }).then(
      (r) => {
        if (entry.attempt !== attempt) return;
        entry.subscribed = true;
        entry.failures = 0;
        const base = Array.isArray(r?.messages) ? r.messages : [];
        const first: SessionMessagesView = { messages: base, isLoaded: r?.isLoaded === true, hasOlder: r?.hasOlder === true, error: null };
        const messages = upsertMessages(base, withinHeld(first, entry.pending));
        entry.pending = [];
        entry.loadingOlder = null;
        this.publish(entry, { ...first, messages });
      },
      (error: unknown) => {
        if (entry.attempt !== attempt) return;
        // Shown to the views, then tried again: a failed subscribe must not look like loading forever.
        this.publish(entry, { ...entry.view, error: error instanceof Error ? error.message : String(error) });
        entry.retry = setTimeout(() => this.subscribe(sessionId, entry), retryDelay(entry.failures++));
      },
    );
  }

  /** The page before the oldest held message; one request at a time, nothing once the start is reached. */
  loadOlder(sessionId: string): void {
    const entry = this.entries.get(sessionId);
    if (!entry || !entry.subscribed || !entry.view.hasOlder || entry.loadingOlder === entry.attempt) return;
    const oldest = entry.view.messages[entry.view.messages.length - 1];
    if (!oldest) return;
    const attempt = entry.attempt;
    entry.loadingOlder = attempt;
    this.client.call("messages.loadOlder", { sessionId, before: oldest.id }).then(
      (r) => {
        if (entry.attempt !== attempt) return;
        entry.loadingOlder = null;
        const older = Array.isArray(r?.messages) ? r.messages : [];
        this.publish(entry, { ...entry.view, messages: upsertMessages(entry.view.messages, older), hasOlder: r?.hasOlder === true });
      },
      () => {
        // The next scroll towards the start asks again.
        if (entry.attempt === attempt) entry.loadingOlder = null;
      },
    );
  }

  private publish(entry: Entry, view: SessionMessagesView): void {
    entry.view = view;
    for (const listener of [...entry.listeners]) listener();
  }
}
