// The file route's path parameter and what a path alone tells: binary by
// extension, language for the highlighter, name and folder.

/** Standard base64 of the path's UTF-8 bytes. */
export function encodePathParam(path: string): string {
  const bytes = new TextEncoder().encode(path);
  let binary = "";
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary);
}

const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;

/**
 * The path a file route carries. A parameter that is not base64 of UTF-8
 * (a hand-typed path, an old link) is taken as the path itself. A query
 * decoder may have turned a bare "+" into a space; base64 has no spaces, so
 * they are read back as "+".
 */
export function decodePathParam(param: string): string {
  const candidate = param.replace(/ /g, "+");
  if (candidate === "" || candidate.length % 4 !== 0 || !BASE64.test(candidate)) return param;
  try {
    const binary = atob(candidate);
    const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    return param;
  }
}

const BINARY_EXTENSIONS = new Set(
  (
    "png jpg jpeg gif bmp svg ico mp4 avi mov wmv flv webm mp3 wav flac aac ogg pdf doc docx xls xlsx ppt pptx " +
    "zip tar gz rar 7z exe dmg deb rpm woff woff2 ttf otf db sqlite sqlite3"
  ).split(" "),
);

/** The extension after the last ".", lower-cased; empty when the name has none. */
export function extensionOf(path: string): string {
  const name = fileNameOf(path);
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot + 1).toLowerCase();
}

/** Files of these kinds are shown as binary without being read. */
export const isKnownBinaryPath = (path: string) => BINARY_EXTENSIONS.has(extensionOf(path));

const LANGUAGES: Record<string, string> = {
  js: "javascript", jsx: "javascript", ts: "typescript", tsx: "typescript", py: "python", html: "html", htm: "html",
  css: "css", json: "json", md: "markdown", xml: "xml", yaml: "yaml", yml: "yaml", sh: "bash", bash: "bash",
  sql: "sql", go: "go", rust: "rust", rs: "rust", java: "java", c: "c", cpp: "cpp", cc: "cpp", cxx: "cpp",
  php: "php", rb: "ruby", swift: "swift", kt: "kotlin",
};

export const languageOf = (path: string): string | null => LANGUAGES[extensionOf(path)] ?? null;

export function fileNameOf(path: string): string {
  const trimmed = path.endsWith("/") ? path.slice(0, -1) : path;
  return trimmed.slice(trimmed.lastIndexOf("/") + 1);
}
