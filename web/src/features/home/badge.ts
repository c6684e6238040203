export type InboxBadge = { kind: "count"; text: string } | { kind: "dot" } | null;

/** Pending friend requests as a number ("99+" above 99); otherwise a dot when the inbox has anything. */
export function inboxBadge(pendingRequests: number, hasContent: boolean): InboxBadge {
  if (pendingRequests > 0) return { kind: "count", text: pendingRequests > 99 ? "99+" : String(pendingRequests) };
  return hasContent ? { kind: "dot" } : null;
}
