// The rules of the friends screens without React: names, what each
// relationship offers, ages of feed items, and the user search's schedule.
import type { RelationshipStatus, UserProfile } from "../../bridge/protocol";
import type { PlainTextKey } from "../../text";

/** First and last name joined, empty parts left out; else the user name. */
export function displayName(user: Pick<UserProfile, "firstName" | "lastName" | "username">): string {
  const name = [user.firstName, user.lastName].filter((part) => !!part).join(" ");
  return name || user.username;
}

/** What a search result shows for its relationship: a button, or a disabled label. */
export function searchButton(status: RelationshipStatus): { key: PlainTextKey; enabled: boolean } {
  switch (status) {
    case "requested":
      return { key: "friends.requestSent", enabled: false };
    case "pending":
      return { key: "friends.requestPending", enabled: false };
    case "friend":
      return { key: "friends.alreadyFriends", enabled: false };
    default:
      return { key: "friends.addFriend", enabled: true };
  }
}

export type ProfileAction = "request" | "accept" | "deny" | "cancel" | "remove";

/** The actions a profile offers for its relationship, in the order they are listed. */
export function profileActions(status: RelationshipStatus): ProfileAction[] {
  switch (status) {
    case "pending":
      return ["accept", "deny"];
    case "requested":
      return ["cancel"];
    case "friend":
      return ["remove"];
    default:
      return ["request"];
  }
}

/** Whether an action sends (or accepts) a request rather than removing one. */
export const isSending = (action: ProfileAction) => action === "request" || action === "accept";

/** Users of one relationship, ordered by name so the lists do not jump. */
export function usersWithStatus(friends: Record<string, UserProfile>, status: RelationshipStatus): UserProfile[] {
  return Object.values(friends)
    .filter((f) => f.status === status)
    .sort((a, b) => displayName(a).localeCompare(displayName(b)) || a.id.localeCompare(b.id));
}

export type Age = { key: "time.justNow" } | { key: "time.minutesAgo" | "time.hoursAgo" | "sessionHistory.daysAgo"; count: number };

/** The age of a time in whole units: just now, minutes, hours, then days. */
export function ageOf(createdAt: number, now: number): Age {
  const minutes = Math.floor(Math.max(0, now - createdAt) / 60_000);
  if (minutes < 1) return { key: "time.justNow" };
  if (minutes < 60) return { key: "time.minutesAgo", count: minutes };
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return { key: "time.hoursAgo", count: hours };
  return { key: "sessionHistory.daysAgo", count: Math.floor(hours / 24) };
}

/** The name a feed row gives its user: the first name, or the user name when that is empty. */
export function feedName(user: Pick<UserProfile, "firstName" | "username">): string {
  return user.firstName || user.username;
}

/** A failed friend request as the search screen tells it. */
export function requestFailureKey(error: unknown): PlainTextKey {
  const message = error instanceof Error ? error.message : String(error);
  return message.includes("yourself") ? "friends.cannotAddYourself" : "errors.failedToSendRequest";
}

// ---- the user search's schedule

export const SEARCH_DEBOUNCE_MS = 300;
export const FIRST_RETRY_MS = 1000;
export const MAX_RETRY_MS = 30_000;

/** The wait before the next try after `failures` failures in a row. */
export function retryDelay(failures: number): number {
  return Math.min(MAX_RETRY_MS, FIRST_RETRY_MS * 2 ** Math.max(0, failures - 1));
}

export interface SearchView {
  /** The trimmed text whose results are shown. */
  query: string;
  results: UserProfile[] | null;
  searching: boolean;
}

type Timers = {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
};

/**
 * The search behind the text field: each change restarts a 300 ms wait; a
 * text searched before shows its cached results at once; one search runs at a
 * time, and when the text changed meanwhile the current text is searched as
 * soon as it ends, so results never stay under another query. Failures are
 * repeated after 1 s, doubling up to 30 s, for as long as the text stands.
 */
export class UserSearch {
  private cache = new Map<string, UserProfile[]>();
  private text = "";
  private wait: unknown = null;
  private running: string | null = null;
  private failures = 0;
  private view: SearchView = { query: "", results: null, searching: false };
  private closed = false;

  constructor(
    private readonly search: (query: string) => Promise<UserProfile[]>,
    private readonly onChange: (view: SearchView) => void,
    private readonly timers: Timers = { set: (fn, ms) => setTimeout(fn, ms), clear: (h) => clearTimeout(h as number) },
  ) {}

  get state(): SearchView {
    return this.view;
  }

  setText(raw: string): void {
    const text = raw.trim();
    this.text = text;
    this.cancelWait();
    this.failures = 0;
    if (!text) return this.show({ query: "", results: null, searching: false });
    const cached = this.cache.get(text);
    if (cached) return this.show({ query: text, results: cached, searching: false });
    this.show({ query: text, results: null, searching: true });
    this.schedule(SEARCH_DEBOUNCE_MS);
  }

  /** Replaces one user in the shown and cached results (an answer to a request). */
  updateUser(user: UserProfile): void {
    const swap = (list: UserProfile[]) => list.map((u) => (u.id === user.id ? user : u));
    for (const [key, list] of this.cache) this.cache.set(key, swap(list));
    if (this.view.results) this.show({ ...this.view, results: swap(this.view.results) });
  }

  close(): void {
    this.closed = true;
    this.cancelWait();
  }

  private show(view: SearchView) {
    this.view = view;
    if (!this.closed) this.onChange(view);
  }

  private cancelWait() {
    if (this.wait !== null) this.timers.clear(this.wait);
    this.wait = null;
  }

  private schedule(ms: number) {
    this.cancelWait();
    this.wait = this.timers.set(() => {
      this.wait = null;
      void this.run();
    }, ms);
  }

  private async run(): Promise<void> {
    const text = this.text;
    if (this.closed || !text || this.running !== null) return;
    if (this.cache.has(text)) return this.show({ query: text, results: this.cache.get(text)!, searching: false });
    this.running = text;
    try {
      const users = await this.search(text);
      this.cache.set(text, users);
      this.failures = 0;
    } catch {
      if (text === this.text) this.failures += 1;
    } finally {
      this.running = null;
    }
    if (this.closed) return;
    const current = this.text;
    if (!current) return;
    const cached = this.cache.get(current);
    if (cached) return this.show({ query: current, results: cached, searching: false });
    // The text changed while this ran: its own wait may have passed already.
    if (current !== text) {
      if (this.wait === null) this.schedule(0);
      return;
    }
    this.schedule(retryDelay(this.failures));
  }
}
