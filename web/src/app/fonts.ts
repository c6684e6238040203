// The text faces the screens use, bundled with the app (no network).
import "@fontsource/ibm-plex-sans/400.css";
import "@fontsource/ibm-plex-sans/400-italic.css";
import "@fontsource/ibm-plex-sans/600.css";
import "@fontsource/ibm-plex-mono/400.css";
import "@fontsource/ibm-plex-mono/400-italic.css";
import "@fontsource/ibm-plex-mono/600.css";
import "@fontsource/bricolage-grotesque/700.css";
import "@fontsource/space-mono/400.css";

const FACES = [
  "400 1em 'IBM Plex Sans'",
  "italic 400 1em 'IBM Plex Sans'",
  "600 1em 'IBM Plex Sans'",
  "400 1em 'IBM Plex Mono'",
  "italic 400 1em 'IBM Plex Mono'",
  "600 1em 'IBM Plex Mono'",
  "700 1em 'Bricolage Grotesque'",
  "400 1em 'Space Mono'",
];

let loading: Promise<void> | null = null;

/** Loads every face once per page; later calls share the first load. */
export function loadFonts(): Promise<void> {
  if (!loading) {
    const fonts = typeof document !== "undefined" ? document.fonts : undefined;
    loading = fonts ? Promise.all(FACES.map((f) => fonts.load(f))).then(() => undefined) : Promise.resolve();
  }
  return loading;
}
