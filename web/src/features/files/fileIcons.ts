// Which icon a file name gets: an exact name first, then its extensions from
// the longest ("test.ts" before "ts"), then a part of the name, else the
// default. Colours come from a palette per theme.

export type IconColor = "blue" | "grey" | "greyLight" | "green" | "orange" | "pink" | "purple" | "red" | "white" | "yellow" | "ignore";

export interface FileIcon {
  /** A short mark drawn on the sheet. */
  label: string;
  color: IconColor;
}

export const PALETTE: Record<"light" | "dark", Record<IconColor, string>> = {
  light: {
    blue: "#268bd2", grey: "#6b7280", greyLight: "#9ca3af", green: "#059669", orange: "#d97706", pink: "#db2777",
    purple: "#7c3aed", red: "#dc2626", white: "#374151", yellow: "#eab308", ignore: "#9ca3af",
  },
  dark: {
    blue: "#268bd2", grey: "#eee", greyLight: "#839496", green: "#4bae4f", orange: "#cb4b16", pink: "#d33682",
    purple: "#6c71c4", red: "#dc322f", white: "#fdf6e3", yellow: "#ffcb29", ignore: "#586e75",
  },
};

const icon = (label: string, color: IconColor): FileIcon => ({ label, color });

const BY_NAME: Record<string, FileIcon> = {
  "package.json": icon("npm", "red"),
  "package-lock.json": icon("npm", "red"),
  "tsconfig.json": icon("TS", "blue"),
  dockerfile: icon("DK", "blue"),
  makefile: icon("MK", "orange"),
  "cmakelists.txt": icon("CM", "green"),
  license: icon("§", "yellow"),
  "license.md": icon("§", "yellow"),
  ".gitignore": icon("git", "ignore"),
  ".gitattributes": icon("git", "ignore"),
  ".gitmodules": icon("git", "ignore"),
  ".env": icon("env", "yellow"),
  ".editorconfig": icon("EC", "grey"),
  "readme.md": icon("i", "blue"),
  "cargo.toml": icon("RS", "orange"),
  "go.mod": icon("GO", "blue"),
};

const BY_EXTENSION: Record<string, FileIcon> = {
  "d.ts": icon("TS", "greyLight"),
  "test.ts": icon("TS", "orange"),
  "spec.ts": icon("TS", "orange"),
  "test.tsx": icon("TSX", "orange"),
  "test.js": icon("JS", "orange"),
  "spec.js": icon("JS", "orange"),
  "min.js": icon("JS", "greyLight"),
  ts: icon("TS", "blue"),
  tsx: icon("TSX", "blue"),
  js: icon("JS", "yellow"),
  mjs: icon("JS", "yellow"),
  cjs: icon("JS", "yellow"),
  jsx: icon("JSX", "blue"),
  json: icon("{}", "yellow"),
  md: icon("MD", "blue"),
  markdown: icon("MD", "blue"),
  txt: icon("TXT", "white"),
  html: icon("<>", "orange"),
  htm: icon("<>", "orange"),
  xml: icon("<>", "orange"),
  css: icon("#", "blue"),
  scss: icon("#", "pink"),
  less: icon("#", "blue"),
  py: icon("PY", "blue"),
  rb: icon("RB", "red"),
  go: icon("GO", "blue"),
  rs: icon("RS", "orange"),
  java: icon("J", "red"),
  kt: icon("KT", "orange"),
  swift: icon("SW", "orange"),
  c: icon("C", "blue"),
  h: icon("H", "purple"),
  cpp: icon("C++", "blue"),
  cc: icon("C++", "blue"),
  cxx: icon("C++", "blue"),
  hpp: icon("H", "purple"),
  cs: icon("C#", "blue"),
  php: icon("PHP", "purple"),
  sh: icon("$", "grey"),
  bash: icon("$", "grey"),
  zsh: icon("$", "grey"),
  sql: icon("SQL", "pink"),
  yaml: icon("YML", "purple"),
  yml: icon("YML", "purple"),
  toml: icon("TML", "grey"),
  lock: icon("LCK", "greyLight"),
  png: icon("IMG", "purple"),
  jpg: icon("IMG", "purple"),
  jpeg: icon("IMG", "purple"),
  gif: icon("IMG", "purple"),
  svg: icon("SVG", "purple"),
  ico: icon("IMG", "purple"),
  pdf: icon("PDF", "red"),
  zip: icon("ZIP", "grey"),
  gz: icon("ZIP", "grey"),
  tar: icon("ZIP", "grey"),
  mp3: icon("♪", "purple"),
  wav: icon("♪", "purple"),
  mp4: icon("▶", "purple"),
  mov: icon("▶", "purple"),
  ttf: icon("F", "red"),
  woff: icon("F", "red"),
  woff2: icon("F", "red"),
  db: icon("DB", "pink"),
  sqlite: icon("DB", "pink"),
  sqlite3: icon("DB", "pink"),
};

// Parts of a name, for files that have no telling extension.
const BY_PART: [string, FileIcon][] = [
  ["dockerfile", icon("DK", "blue")],
  ["license", icon("§", "yellow")],
  ["readme", icon("i", "blue")],
  ["changelog", icon("≡", "white")],
  [".env", icon("env", "yellow")],
];

export const DEFAULT_ICON: FileIcon = icon("", "white");

export function fileIconFor(fileName: string): FileIcon {
  const name = fileName.toLowerCase();
  const exact = BY_NAME[name];
  if (exact) return exact;
  // "a.test.ts" tries "test.ts", then "ts"; a leading dot (".bashrc") is part of the name, not an extension
  const parts = name.split(".");
  for (let i = 1; i < parts.length; i++) {
    if (i === 1 && parts[0] === "") continue;
    const found = BY_EXTENSION[parts.slice(i).join(".")];
    if (found) return found;
  }
  for (const [part, found] of BY_PART) if (name.includes(part)) return found;
  return DEFAULT_ICON;
}
