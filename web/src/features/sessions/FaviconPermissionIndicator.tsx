import { useEffect } from "react";
import { needsAttention, resetFavicon, updateFaviconWithNotification, type FaviconSession } from "./favicon";

/** Sessions arrive with the sync work; the indicator already follows whatever list it is given. */
export function FaviconPermissionIndicator({ sessions = [] }: { sessions?: FaviconSession[] }) {
  const active = needsAttention(sessions);
  useEffect(() => {
    if (active) updateFaviconWithNotification();
    else resetFavicon();
  }, [active]);
  useEffect(() => resetFavicon, []);
  return null;
}
