// A screen stack on top of the browser history. The stack lives in
// history.state, so a reload or the browser's own back button keeps it, and a
// reload of a deep route serves the same screen.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";
import { isSessionScreen } from "../app/routes";

interface HistoryEntry {
  stack: string[];
  /** True when this history entry was pushed by us, so the browser's back returns to the screen below. */
  pushed: boolean;
}

export interface Navigation {
  stack: string[];
  current: string;
  push(path: string): void;
  replace(path: string): void;
  back(): void;
  /** Leaves the whole stack for `path` alone (after signing in, the screens that led there are done). */
  reset(path: string): void;
  navigateToSession(id: string): void;
}

const here = () => window.location.pathname + window.location.search;

function readEntry(state: unknown): HistoryEntry | null {
  const entry = (state as { qv?: HistoryEntry } | null)?.qv;
  if (!entry || !Array.isArray(entry.stack) || entry.stack.length === 0) return null;
  if (!entry.stack.every((p) => typeof p === "string" && p.startsWith("/"))) return null;
  return { stack: entry.stack, pushed: entry.pushed === true };
}

/** The stack for a page load: the saved one when it matches the address, else home plus the address. */
export function initialStack(state: unknown, location: string): HistoryEntry {
  const saved = readEntry(state);
  if (saved && saved.stack[saved.stack.length - 1] === location) return saved;
  return { stack: location === "/" ? ["/"] : ["/", location], pushed: false };
}

/** The stack after opening a session: an open session screen is replaced, never stacked twice. */
export function stackForSession(stack: string[], id: string): { stack: string[]; replaced: boolean } {
  const target = `/session/${encodeURIComponent(id)}`;
  const at = stack.findIndex((p) => isSessionScreen(p.split("?")[0]));
  if (at < 0) return { stack: [...stack, target], replaced: false };
  return { stack: [...stack.slice(0, at), target], replaced: true };
}

const NavigationContext = createContext<Navigation | null>(null);

let launchFragment: { path: string; hash: string } | null = null;

/**
 * The fragment the page was opened with, if it was opened at `path`; given
 * out once. The address bar and history entry lose the fragment as the stack
 * is set up, so a key carried there is not left behind.
 */
export function takeLaunchFragment(path: string): string {
  const found = launchFragment && launchFragment.path === path ? launchFragment.hash : "";
  launchFragment = null;
  return found;
}

export function NavigationProvider({ children }: { children: ReactNode }) {
  const [entry, setEntry] = useState<HistoryEntry>(() => {
    if (window.location.hash) launchFragment = { path: window.location.pathname, hash: window.location.hash };
    const first = initialStack(window.history.state, here());
    window.history.replaceState({ ...(window.history.state ?? {}), qv: first }, "", first.stack[first.stack.length - 1]);
    return first;
  });

  useEffect(() => {
    const onPop = (e: PopStateEvent) => setEntry(initialStack(e.state, here()));
    window.addEventListener("popstate", onPop);
    return () => window.removeEventListener("popstate", onPop);
  }, []);

  const write = useCallback((next: HistoryEntry, mode: "push" | "replace") => {
    const path = next.stack[next.stack.length - 1];
    if (mode === "push") window.history.pushState({ qv: next }, "", path);
    else window.history.replaceState({ qv: next }, "", path);
    setEntry(next);
  }, []);

  const value = useMemo<Navigation>(() => {
    const stack = entry.stack;
    return {
      stack,
      current: stack[stack.length - 1],
      push(path) {
        if (path === stack[stack.length - 1]) return;
        write({ stack: [...stack, path], pushed: true }, "push");
      },
      replace(path) {
        write({ stack: [...stack.slice(0, -1), path], pushed: entry.pushed }, "replace");
      },
      back() {
        if (stack.length <= 1) return;
        if (entry.pushed) window.history.back();
        else write({ stack: stack.slice(0, -1), pushed: false }, "replace");
      },
      reset(path) {
        write({ stack: [path], pushed: false }, "replace");
      },
      navigateToSession(id) {
        const next = stackForSession(stack, id);
        if (next.replaced) write({ stack: next.stack, pushed: false }, "replace");
        else write({ stack: next.stack, pushed: true }, "push");
      },
    };
  }, [entry, write]);

  return <NavigationContext.Provider value={value}>{children}</NavigationContext.Provider>;
}

export function useNavigation(): Navigation {
  const nav = useContext(NavigationContext);
  if (!nav) throw new Error("useNavigation must be used within a NavigationProvider");
  return nav;
}

/** Opens a session screen so that at most one exists in the stack. */
export function useNavigateToSession(): (id: string) => void {
  return useNavigation().navigateToSession;
}
