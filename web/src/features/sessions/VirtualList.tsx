// A scroll area that mounts only the rows in view (plus a margin). Rows have
// known heights, so offsets are a prefix sum and the first visible row a
// binary search: scrolling through thousands of rows touches a few dozen.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";

export interface VirtualRow {
  key: string;
  height: number;
}

const OVERSCAN_PX = 400;

export function firstAtOrAfter(offsets: number[], y: number): number {
  let lo = 0;
  let hi = offsets.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (offsets[mid] <= y) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

export function VirtualList<T extends VirtualRow>({
  rows,
  render,
  className,
  bottomPadding = 0,
  testId,
}: {
  rows: T[];
  render: (row: T) => ReactNode;
  className?: string;
  bottomPadding?: number;
  testId?: string;
}) {
  const scroller = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: 800 });
  const offsets = useMemo(() => {
    const out = new Array<number>(rows.length + 1);
    out[0] = 0;
    for (let i = 0; i < rows.length; i++) out[i + 1] = out[i] + rows[i].height;
    return out;
  }, [rows]);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const measure = () => setView((v) => (v.top === el.scrollTop && v.height === el.clientHeight ? v : { top: el.scrollTop, height: el.clientHeight }));
    measure();
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    observer?.observe(el);
    return () => observer?.disconnect();
  }, []);

  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    let frame = 0;
    const onScroll = () => {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        setView({ top: el.scrollTop, height: el.clientHeight });
      });
    };
    el.addEventListener("scroll", onScroll, { passive: true });
    return () => {
      el.removeEventListener("scroll", onScroll);
      if (frame) cancelAnimationFrame(frame);
    };
  }, []);

  const total = offsets[rows.length];
  const start = rows.length === 0 ? 0 : firstAtOrAfter(offsets, Math.max(0, view.top - OVERSCAN_PX));
  let end = start;
  const limit = view.top + view.height + OVERSCAN_PX;
  while (end < rows.length && offsets[end] < limit) end++;

  return (
    <div ref={scroller} className={className} data-testid={testId} style={{ overflowY: "auto", position: "relative" }}>
      <div style={{ height: total + bottomPadding, position: "relative" }} data-total-rows={rows.length}>
        {rows.slice(start, end).map((row, i) => (
          <div key={row.key} style={{ position: "absolute", top: offsets[start + i], left: 0, right: 0, height: row.height }}>
            {render(row)}
          </div>
        ))}
      </div>
    </div>
  );
}
