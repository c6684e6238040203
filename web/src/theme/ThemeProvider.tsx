import { createContext, useContext, useEffect, useLayoutEffect, useState, type ReactNode } from "react";
import { applyTheme, isThemePreference, lightTheme, resolveTheme, type Theme, type ThemePreference } from "./theme";

const DARK_QUERY = "(prefers-color-scheme: dark)";
/** First-paint hint for the host page's theme-boot.js; the preference itself lives in the core. */
export const THEME_HINT_KEY = "quorvel.themeHint";

function systemIsDark(): boolean {
  return typeof window !== "undefined" && typeof window.matchMedia === "function" && window.matchMedia(DARK_QUERY).matches;
}

/** Follows the system scheme for as long as the component lives. */
export function useSystemDark(): boolean {
  const [dark, setDark] = useState(systemIsDark);
  useEffect(() => {
    if (typeof window.matchMedia !== "function") return;
    const query = window.matchMedia(DARK_QUERY);
    const onChange = () => setDark(query.matches);
    query.addEventListener("change", onChange);
    onChange();
    return () => query.removeEventListener("change", onChange);
  }, []);
  return dark;
}

/** Applies a preference at once, before React renders anything (start-up). */
export function applyPreferenceNow(preference: unknown): Theme {
  const theme = resolveTheme(isThemePreference(preference) ? preference : "adaptive", systemIsDark());
  applyTheme(theme);
  rememberHint(preference);
  return theme;
}

function rememberHint(preference: unknown) {
  try {
    if (isThemePreference(preference)) window.localStorage.setItem(THEME_HINT_KEY, preference);
  } catch {
    // Storage may be unavailable; the hint only saves a flash.
  }
}

const ThemeContext = createContext<Theme>(lightTheme);

export function ThemeProvider({ preference, children }: { preference: ThemePreference; children: ReactNode }) {
  const systemDark = useSystemDark();
  const theme = resolveTheme(preference, systemDark);
  useLayoutEffect(() => {
    applyTheme(theme);
    rememberHint(preference);
  }, [theme, preference]);
  return <ThemeContext.Provider value={theme}>{children}</ThemeContext.Provider>;
}

export const useTheme = () => useContext(ThemeContext);
