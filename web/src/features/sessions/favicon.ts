// The page icon turns "active" while an online session waits for a permission answer.
export const FAVICON = "/favicon.ico";
export const FAVICON_ACTIVE = "/favicon-active.ico";

export interface FaviconSession {
  presence: "online" | number | string;
  agentState?: { requests?: Record<string, unknown> | null } | null;
}

export function needsAttention(sessions: Iterable<FaviconSession>): boolean {
  for (const s of sessions) {
    if (s.presence === "online" && s.agentState?.requests && Object.keys(s.agentState.requests).length > 0) return true;
  }
  return false;
}

/** Reuses the page's icon link (or adds one) and busts the cache so the view reloads it. */
export function setFavicon(path: string, doc: Document = document, now: number = Date.now()): void {
  let link = doc.querySelector<HTMLLinkElement>("link[rel~='icon']");
  if (!link) {
    link = doc.createElement("link");
    link.rel = "icon";
    link.type = "image/x-icon";
    doc.head.appendChild(link);
  }
  link.href = `${path}?t=${now}`;
}

export const updateFaviconWithNotification = () => setFavicon(FAVICON_ACTIVE);
export const resetFavicon = () => setFavicon(FAVICON);
