// Agent text is untrusted: a link is only followed when it is an absolute
// http(s) or mailto URL, and then only through the core, which hands it to
// the system browser. Anything else is shown as its text.
const OPENABLE = new Set(["http:", "https:", "mailto:"]);

export function openableUrl(raw: string | null | undefined): string | null {
  if (!raw) return null;
  const text = raw.trim();
  // no control characters or whitespace tricks inside the address
  if (/[\u0000-\u0020\u007f-\u009f]/.test(text)) return null;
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
