// Agent text is untrusted: a link is only followed when it is an absolute
// http(s) or mailto URL, and then only through the core, which hands it to
// the system browser. Anything else is shown as its text.
const OPENABLE = new Set(["http:", "https:", "mailto:"]);

function hasControlOrSpace(text: string): boolean {
  for (let i = 0; i < text.length; i++) {
    const code = text.charCodeAt(i);
    if (code <= 0x20 || (code >= 0x7f && code <= 0x9f)) return true;
  }
  return false;
}

export function openableUrl(raw: string | null | undefined): string | null {
  if (!raw) return null;
  const text = raw.trim();
  // no control characters or whitespace tricks inside the address
  if (hasControlOrSpace(text)) return null;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (!OPENABLE.has(url.protocol)) return null;
  if (url.protocol !== "mailto:" && (!url.hostname || url.username || url.password)) return null;
  return url.href;
}
