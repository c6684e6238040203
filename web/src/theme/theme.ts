// Theme records, shared constants, and how the tables reach the page: every
// colour becomes a CSS variable on the root element, so views style with
// var(--colors-...) and repaint without re-rendering when the theme changes.
import { darkColors, lightColors, type ThemeColors } from "./colors";

export const margins = { xs: 4, sm: 8, md: 12, lg: 16, xl: 20, xxl: 24 } as const;
export const borderRadius = { sm: 4, md: 8, lg: 10, xl: 12, xxl: 16 } as const;
export const iconSize = { small: 12, medium: 16, large: 20, xlarge: 24 } as const;

export interface Theme {
  dark: boolean;
  colors: ThemeColors;
  margins: typeof margins;
  borderRadius: typeof borderRadius;
  iconSize: typeof iconSize;
}

export const lightTheme: Theme = { dark: false, colors: lightColors, margins, borderRadius, iconSize };
export const darkTheme: Theme = { dark: true, colors: darkColors, margins, borderRadius, iconSize };

export const layout = { maxWidth: 800, headerMaxWidth: 800 } as const;
export const breakpoints = { xs: 0, sm: 300, md: 500, lg: 800, xl: 1200 } as const;

export const FontFamilies = {
  regular: "IBMPlexSans-Regular",
  italic: "IBMPlexSans-Italic",
  semiBold: "IBMPlexSans-SemiBold",
  monoRegular: "IBMPlexMono-Regular",
  monoItalic: "IBMPlexMono-Italic",
  monoSemiBold: "IBMPlexMono-SemiBold",
  logo: "BricolageGrotesque-Bold",
  spaceMono: "SpaceMono",
  systemMono: "monospace",
} as const;

export const FontWeights = { regular: "400", semiBold: "600", bold: "700" } as const;
type Weight = (typeof FontWeights)[keyof typeof FontWeights];

// The bundled faces are registered under their family names; the named faces
// above map onto a family plus weight and style.
const SANS = "'IBM Plex Sans', system-ui, sans-serif";
const MONO = "'IBM Plex Mono', ui-monospace, monospace";
const LOGO = "'Bricolage Grotesque', 'IBM Plex Sans', sans-serif";

export interface TextStyle {
  fontFamily: string;
  fontWeight: Weight;
  fontStyle?: "normal" | "italic";
}

export const Typography = {
  default: (weight: Weight = FontWeights.regular): TextStyle => ({ fontFamily: SANS, fontWeight: weight }),
  mono: (weight: Weight = FontWeights.regular): TextStyle => ({ fontFamily: MONO, fontWeight: weight }),
  logo: (): TextStyle => ({ fontFamily: LOGO, fontWeight: FontWeights.bold }),
  header: (): TextStyle => ({ fontFamily: SANS, fontWeight: FontWeights.semiBold }),
  body: (): TextStyle => ({ fontFamily: SANS, fontWeight: FontWeights.regular }),
};

export type ThemePreference = "light" | "dark" | "adaptive";

export function isThemePreference(value: unknown): value is ThemePreference {
  return value === "light" || value === "dark" || value === "adaptive";
}

/** The theme in force for a preference and the system's current scheme. */
export function resolveTheme(preference: ThemePreference, systemDark: boolean): Theme {
  if (preference === "light") return lightTheme;
  if (preference === "dark") return darkTheme;
  return systemDark ? darkTheme : lightTheme;
}

/** `surfaceHigh` → `surface-high`; nested keys join with hyphens. */
function kebab(key: string): string {
  return key.replace(/([a-z0-9])([A-Z])/g, "$1-$2").toLowerCase();
}

/** Every colour as a CSS variable: `--colors-` + its key path in kebab case. */
export function cssVariables(colors: ThemeColors): Record<string, string> {
  const out: Record<string, string> = {};
  const walk = (node: Record<string, unknown>, prefix: string) => {
    for (const [key, value] of Object.entries(node)) {
      const name = `${prefix}-${kebab(key)}`;
      if (value && typeof value === "object") walk(value as Record<string, unknown>, name);
      else out[name] = String(value);
    }
  };
  walk(colors as unknown as Record<string, unknown>, "--colors");
  return out;
}

/** Puts a theme on the document: variables, colour scheme and the root background. */
export function applyTheme(theme: Theme, root: HTMLElement = document.documentElement): void {
  for (const [name, value] of Object.entries(cssVariables(theme.colors))) root.style.setProperty(name, value);
  root.style.colorScheme = theme.dark ? "dark" : "light";
  root.style.backgroundColor = theme.colors.groupped.background;
  root.dataset.theme = theme.dark ? "dark" : "light";
  document.body?.style.setProperty("background-color", theme.colors.groupped.background);
}
