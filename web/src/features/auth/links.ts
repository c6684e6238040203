// Terminal links as the screens read them. The key is the terminal's public
// key in base64url; the core checks it, the screens only carry it.

export const TERMINAL_LINK_PREFIX = "quorvel://terminal?";

/** The key of a web link's fragment ("#key=<key>"), or null. */
export function keyFromFragment(hash: string): string | null {
  if (!hash.startsWith("#key=")) return null;
  const key = hash.slice("#key=".length);
  return key === "" ? null : key;
}

/** The name of the first query parameter: a terminal link carries its key as a bare query word. */
export function keyFromQuery(search: string): string | null {
  const query = search.startsWith("?") ? search.slice(1) : search;
  const first = query.split("&")[0].split("=")[0];
  if (first === "") return null;
  try {
    return decodeURIComponent(first.replace(/\+/g, " "));
  } catch {
    return null;
  }
}

/** The app path that opens the approval of a terminal link handed over by the system. */
export function terminalRouteForLink(url: string): string {
  if (!url.startsWith(TERMINAL_LINK_PREFIX)) return "/terminal";
  const key = url.slice(TERMINAL_LINK_PREFIX.length);
  return key === "" ? "/terminal" : `/terminal?${encodeURIComponent(key)}`;
}

/** How the public key is shown: its first 12 characters and an ellipsis. */
export function shortKey(key: string): string {
  return key.slice(0, 12) + "...";
}
