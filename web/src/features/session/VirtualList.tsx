// A bottom-anchored windowed list: only the rows near the viewport are in the
// page, whatever the length of the list. Rows measure themselves (first in a
// layout effect, then through a ResizeObserver); rows never drawn count with an
// estimate. The view keeps the first visible row where it was when rows are
// added above it or change height, and follows the end while the reader is
// within `followSlack` pixels of it.
import { useCallback, useEffect, useImperativeHandle, useLayoutEffect, useMemo, useRef, useState, type ReactNode, type Ref } from "react";
import { flushSync } from "react-dom";

export interface VirtualListProps<T> {
  /** In display order: the oldest first, the newest last. */
  items: readonly T[];
  keyOf(item: T): string;
  renderItem(item: T): ReactNode;
  /** Shown above the first row and below the last; part of the scrolled content. */
  header?: ReactNode;
  footer?: ReactNode;
  estimate?: number;
  /** Pixels drawn beyond each edge of the viewport. */
  overscan?: number;
  /** Most rows in the page at once, however small they are. */
  maxRows?: number;
  followSlack?: number;
  className?: string;
  label?: string;
  handle?: Ref<VirtualListHandle>;
  /** Called while the view is within a screen's height of the first row (more may come before it). */
  onNearStart?: () => void;
}

export interface VirtualListHandle {
  /** Brings a row into view, a third of the way down. */
  scrollToKey(key: string): void;
}

interface Range {
  start: number;
  end: number;
}

interface Anchor {
  key: string;
  /** The row's top minus the scroll position. */
  offset: number;
}

/** Prefix sums of the row heights: tops[i] is row i's top, tops[n] the total. */
export function rowTops(keys: readonly string[], heights: ReadonlyMap<string, number>, estimate: number): Float64Array {
  const tops = new Float64Array(keys.length + 1);
  for (let i = 0; i < keys.length; i++) tops[i + 1] = tops[i] + (heights.get(keys[i]) ?? estimate);
  return tops;
}

/** The first index whose row ends below `y` (binary search over the prefix sums). */
export function indexAt(tops: Float64Array, y: number): number {
  let lo = 0;
  let hi = tops.length - 2;
  if (hi < 0) return 0;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (tops[mid + 1] <= y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/** The rows to draw for a viewport at `top`; past `maxRows` the end is kept when `keepEnd`, else the start. */
export function windowFor(tops: Float64Array, top: number, height: number, overscan: number, maxRows: number, keepEnd = false): Range {
  const n = tops.length - 1;
  if (n <= 0) return { start: 0, end: 0 };
  let start = indexAt(tops, Math.max(0, top - overscan));
  let end = Math.max(start + 1, Math.min(n, indexAt(tops, top + height + overscan) + 1));
  if (end - start > maxRows) {
    if (keepEnd) start = end - maxRows;
    else end = start + maxRows;
  }
  return { start, end };
}

export function VirtualList<T>({
  items,
  keyOf,
  renderItem,
  header,
  footer,
  estimate = 96,
  overscan = 600,
  maxRows = 80,
  followSlack = 10,
  className,
  label,
  handle,
  onNearStart,
}: VirtualListProps<T>) {
  const scroller = useRef<HTMLDivElement>(null);
  const headerRef = useRef<HTMLDivElement>(null);
  const heights = useRef(new Map<string, number>());
  const following = useRef(true);
  const anchor = useRef<Anchor | null>(null);
  const [, setMeasured] = useState(0);
  const [range, setRange] = useState<Range | null>(null);

  const keys = useMemo(() => items.map(keyOf), [items, keyOf]);
  const indexOf = useMemo(() => new Map(keys.map((k, i) => [k, i])), [keys]);
  // Cheap enough to redo on every render of the list (not of its rows): one pass of additions.
  const tops = rowTops(keys, heights.current, estimate);

  const headerHeight = () => headerRef.current?.offsetHeight ?? 0;
  const viewport = () => scroller.current?.clientHeight ?? 0;

  const shown: Range = useMemo(() => {
    if (range && range.end <= keys.length && range.start < range.end) return range;
    // First pass, or the list shrank: draw the end, where the view starts.
    const total = tops[keys.length];
    return windowFor(tops, Math.max(0, total - viewport()), viewport(), overscan, maxRows, true);
  }, [range, keys.length, tops, overscan, maxRows]);

  /** Reads the drawn rows' heights; true when one changed. */
  const measure = useCallback((): boolean => {
    const el = scroller.current;
    if (!el) return false;
    let changed = false;
    for (const row of el.querySelectorAll<HTMLElement>(":scope > .vlist-content > [data-vkey]")) {
      const key = row.dataset.vkey!;
      const h = row.offsetHeight;
      // A row with content but no height has not been laid out (hidden page, tests): keep the estimate.
      if (h === 0 && row.childElementCount > 0) continue;
      if (heights.current.get(key) !== h) {
        heights.current.set(key, h);
        changed = true;
      }
    }
    return changed;
  }, []);

  const captureAnchor = useCallback(
    (scrollTop: number) => {
      const y = scrollTop - headerHeight();
      const i = indexAt(tops, Math.max(0, y));
      anchor.current = i < keys.length ? { key: keys[i], offset: tops[i] - y } : null;
    },
    [tops, keys],
  );

  // After every render: take new heights, put the view where it belongs, then widen the window if needed.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    if (measure()) {
      setMeasured((m) => m + 1);
      return;
    }
    const max = el.scrollHeight - el.clientHeight;
    let top = el.scrollTop;
    if (following.current) {
      top = max;
    } else if (anchor.current) {
      const i = indexOf.get(anchor.current.key);
      if (i !== undefined) top = tops[i] + headerHeight() - anchor.current.offset;
    }
    top = Math.max(0, Math.min(top, max));
    if (Math.abs(el.scrollTop - top) >= 1) el.scrollTop = top;
    // Following, the window is the model's end, whatever the page has laid out so far.
    const total = tops[keys.length];
    const from = following.current ? total - el.clientHeight : top - headerHeight();
    const next = windowFor(tops, Math.max(0, from), el.clientHeight, overscan, maxRows, following.current);
    if (next.start !== shown.start || next.end !== shown.end) setRange(next);
    else if (!following.current) captureAnchor(el.scrollTop);
    // A short list, or one put near its start, asks for what comes before.
    if (onNearStart && top - headerHeight() < el.clientHeight) onNearStart();
  }, [measure, tops, keys.length, overscan, maxRows, shown.start, shown.end, captureAnchor, indexOf, onNearStart]);

  // Rows that change height later (a card opens, a long text finishes drawing).
  useEffect(() => {
    const el = scroller.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    // Also sees the viewport itself change size; either way the window is worked out again before paint.
    const observer = new ResizeObserver(() => {
      measure();
      flushSync(() => setMeasured((m) => m + 1));
    });
    const content = el.querySelector(":scope > .vlist-content");
    const watch = () => {
      observer.disconnect();
      observer.observe(el);
      for (const row of el.querySelectorAll(":scope > .vlist-content > [data-vkey]")) observer.observe(row);
    };
    watch();
    const mutations = new MutationObserver(watch);
    if (content) mutations.observe(content, { childList: true });
    return () => {
      observer.disconnect();
      mutations.disconnect();
    };
  }, [measure]);

  useImperativeHandle(
    handle,
    () => ({
      scrollToKey(key) {
        const i = indexOf.get(key);
        if (i === undefined) return;
        following.current = false;
        anchor.current = { key, offset: viewport() / 3 };
        const top = Math.max(0, tops[i] - viewport() / 3);
        setRange(windowFor(tops, top, viewport(), overscan, maxRows));
        setMeasured((m) => m + 1);
      },
    }),
    [indexOf, tops, overscan, maxRows],
  );

  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    following.current = el.scrollHeight - el.clientHeight - el.scrollTop <= followSlack;
    captureAnchor(el.scrollTop);
    const next = windowFor(tops, Math.max(0, el.scrollTop - headerHeight()), el.clientHeight, overscan, maxRows);
    if (next.start !== shown.start || next.end !== shown.end) setRange(next);
    if (onNearStart && el.scrollTop - headerHeight() < el.clientHeight) onNearStart();
  };

  const total = tops[keys.length];
  return (
    <div ref={scroller} className={`vlist ${className ?? ""}`} onScroll={onScroll} tabIndex={0} aria-label={label} data-testid="chat-list">
      <div ref={headerRef}>{header}</div>
      <div className="vlist-content">
        <div style={{ height: tops[shown.start] }} aria-hidden />
        {items.slice(shown.start, shown.end).map((item, i) => (
          <div key={keys[shown.start + i]} data-vkey={keys[shown.start + i]} className="vlist-row">
            {renderItem(item)}
          </div>
        ))}
        <div style={{ height: total - tops[shown.end] }} aria-hidden />
      </div>
      {footer}
    </div>
  );
}
