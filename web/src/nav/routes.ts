// How a path finds its screen: route definitions, matching, and screens that
// load on first use. The table itself is assembled in app/routes.ts from the
// features' own lists.
import { createElement, lazy, type ComponentType } from "react";
import type { PlainTextKey } from "../text";

export type HeaderMode = "hidden" | "shown" | "default";

export interface RouteParams {
  [name: string]: string;
}

export interface ScreenProps {
  params: RouteParams;
  query: URLSearchParams;
}

export interface RouteDef {
  /** Path pattern without leading slash; `[x]` is a parameter; `index` segments are dropped. */
  pattern: string;
  header: HeaderMode;
  /** A text key, or a fixed text in `titleText`; neither means an empty title. */
  titleKey?: PlainTextKey;
  titleText?: string;
  backTitleKey?: PlainTextKey;
  /** The screen's right header element. */
  headerRight?: "addFriend";
  /** The screen; a route without one shows the "not available yet" placeholder. */
  screen?: LazyScreen;
}

export type ScreenComponent = ComponentType<ScreenProps>;

export interface LazyScreen {
  (props: ScreenProps): ReturnType<typeof createElement>;
  /** Loads the screen's code ahead of its first render. */
  preload(): Promise<unknown>;
}

/**
 * A screen whose code is fetched the first time it is shown. Once loaded it
 * renders directly, so returning to a screen never suspends again.
 */
export function lazyScreen(load: () => Promise<{ default: ScreenComponent }>): LazyScreen {
  let loaded: ScreenComponent | null = null;
  const preload = () =>
    load().then(
      (module) => {
        loaded = module.default;
        return module;
      },
      (error: unknown) => {
        // React keeps a failed lazy component failed; the error boundary's retry needs a fresh one.
        Lazy = lazy(preload);
        throw error;
      },
    );
  let Lazy = lazy(preload);
  const screen = (props: ScreenProps) => createElement(loaded ?? Lazy, props);
  return Object.assign(screen, { preload });
}

/** Literal segments rank before parameters, parameters before a catch-all. */
function segmentRank(segment: string): number {
  if (segment.startsWith("[...")) return 2;
  return segment.startsWith("[") ? 1 : 0;
}

/**
 * The routes in matching order, whatever order the features listed them in:
 * at the first segment where two patterns differ in kind, the more specific wins
 * (so `session/recent` is found before `session/[id]`).
 */
export function bySpecificity(routes: RouteDef[]): RouteDef[] {
  return [...routes].sort((a, b) => {
    const sa = segmentsOf(a.pattern);
    const sb = segmentsOf(b.pattern);
    // A total order (rank, then the literal's text, segment by segment), so the
    // sort is consistent: comparing ranks alone is not transitive across routes
    // that differ in a literal, and left a catch-all ahead of its siblings.
    for (let i = 0; i < Math.min(sa.length, sb.length); i++) {
      const d = segmentRank(sa[i]) - segmentRank(sb[i]);
      if (d !== 0) return d;
      if (segmentRank(sa[i]) === 0 && sa[i] !== sb[i]) return sa[i] < sb[i] ? -1 : 1;
    }
    return sa.length - sb.length;
  });
}

export interface RouteMatch {
  route: RouteDef;
  params: RouteParams;
  path: string;
}

function segmentsOf(pattern: string): string[] {
  return pattern.split("/").filter((s) => s !== "index" && s !== "");
}

/** Matches a path against routes in matching order (see `bySpecificity`); the first match wins. */
export function matchRoute(pathname: string, routes: readonly RouteDef[]): RouteMatch | null {
  let path: string;
  try {
    path = decodeURI(pathname);
  } catch {
    path = pathname;
  }
  const parts = path.split("/").filter(Boolean);
  for (const route of routes) {
    const segments = segmentsOf(route.pattern);
    const params: RouteParams = {};
    let ok = true;
    let i = 0;
    for (; i < segments.length; i++) {
      const seg = segments[i];
      if (seg.startsWith("[...")) {
        params[seg.slice(4, -1)] = parts.slice(i).join("/");
        i = parts.length;
        break;
      }
      if (i >= parts.length) {
        ok = false;
        break;
      }
      if (seg.startsWith("[")) params[seg.slice(1, -1)] = parts[i];
      else if (seg !== parts[i]) {
        ok = false;
        break;
      }
    }
    if (ok && i === parts.length) return { route, params, path: "/" + parts.join("/") };
  }
  return null;
}
