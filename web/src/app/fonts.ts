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

/** The faces the session list draws with; the others are not needed for the first paint. */
export const FIRST_SCREEN_FACES = ["400 1em 'IBM Plex Sans'", "600 1em 'IBM Plex Sans'", "400 1em 'IBM Plex Mono'"];

const loading = new Map<string, Promise<unknown>>();

/** Loads the faces (every face by default) once per page; later calls share the first load. */
export function loadFonts(faces: readonly string[] = FACES): Promise<void> {
  const fonts = typeof document !== "undefined" ? document.fonts : undefined;
  if (!fonts) return Promise.resolve();
  return Promise.all(
    faces.map((face) => {
      let load = loading.get(face);
      if (!load) loading.set(face, (load = fonts.load(face)));
      return load;
    }),
  ).then(() => undefined);
}
