import { useEffect, useMemo } from "react";
import { useCoreState } from "../../core/state";
import { needsAttention, resetFavicon, updateFaviconWithNotification, type FaviconSession } from "./favicon";

/** Turns the page icon active while any of `sessions` waits for a permission answer. */
export function FaviconPermissionIndicator({ sessions }: { sessions: Iterable<FaviconSession> }) {
  const active = needsAttention(sessions);
  useEffect(() => {
    if (active) updateFaviconWithNotification();
    else resetFavicon();
  }, [active]);
  useEffect(() => resetFavicon, []);
  return null;
}

/** The indicator over the signed-in account's sessions. */
export function AccountFavicon() {
  const sessions = useCoreState((s) => s.store.sessions);
  const list = useMemo(() => Object.values(sessions), [sessions]);
  return <FaviconPermissionIndicator sessions={list} />;
}
