// Long texts drawn in fixed-height chunks of lines: a chunk is drawn only while
// it is near the visible part of the scroll area, so a file of many thousand
// lines costs what a few screens of it cost. Lines never wrap, so a chunk's
// height is known before it is drawn and nothing jumps while scrolling.
import { memo, useEffect, useRef, useState, type ReactNode } from "react";

export const LINE_HEIGHT = 20;
export const CHUNK_LINES = 200;

interface Props {
  count: number;
  renderChunk: (start: number, end: number) => ReactNode;
  className?: string;
  testId?: string;
}

export function ChunkedLines({ count, renderChunk, className, testId }: Props) {
  const chunks = Math.ceil(count / CHUNK_LINES);
  return (
    <div className={className} data-testid={testId} data-lines={count}>
      {Array.from({ length: chunks }, (_, i) => {
        const start = i * CHUNK_LINES;
        const end = Math.min(count, start + CHUNK_LINES);
        return <Chunk key={i} start={start} end={end} renderChunk={renderChunk} eager={i === 0} />;
      })}
    </div>
  );
}

// The nearest box that really scrolls vertically; a box that scrolls only
// sideways also computes overflow-y "auto" but grows with its content.
function scrollParent(el: HTMLElement): HTMLElement | null {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const { overflowY } = getComputedStyle(p);
    if ((overflowY === "auto" || overflowY === "scroll") && p.scrollHeight > p.clientHeight + 1) return p;
  }
  return null;
}

const Chunk = memo(function Chunk({ start, end, renderChunk, eager }: { start: number; end: number; renderChunk: Props["renderChunk"]; eager: boolean }) {
  const box = useRef<HTMLDivElement>(null);
  // without an observer (tests, old engines) every chunk is drawn
  const [near, setNear] = useState(eager || typeof IntersectionObserver === "undefined");
  useEffect(() => {
    const el = box.current;
    if (!el || typeof IntersectionObserver === "undefined") return;
    // the margin only widens the root's box, so the root must be the box that scrolls, not the window
    const observer = new IntersectionObserver((entries) => setNear(entries.some((e) => e.isIntersecting)), { root: scrollParent(el), rootMargin: "1500px 0px" });
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  return (
    <div ref={box} className="files-chunk" style={{ height: (end - start) * LINE_HEIGHT }} data-drawn={near}>
      {near && renderChunk(start, end)}
    </div>
  );
});
