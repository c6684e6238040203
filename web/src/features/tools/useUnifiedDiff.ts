// Small diffs are computed while drawing; large ones in a worker, so the page
// stays responsive. Without workers (or when one fails) the diff is computed
// here after the first paint.
import { useEffect, useMemo, useState } from "react";
import { calculateUnifiedDiff, type DiffResult } from "./diff";

const WORKER_THRESHOLD = 40_000; // characters of both texts together

let worker: Worker | null | undefined;
let nextId = 1;
const waiting = new Map<number, (result: DiffResult | null) => void>();

function diffWorker(): Worker | null {
  if (worker !== undefined) return worker;
  try {
    worker = typeof Worker === "function" ? new Worker(new URL("./diff.worker.ts", import.meta.url), { type: "module" }) : null;
  } catch {
    worker = null;
  }
  if (worker) {
    worker.onmessage = (event: MessageEvent<{ id: number; result: DiffResult }>) => {
      waiting.get(event.data.id)?.(event.data.result);
      waiting.delete(event.data.id);
    };
    worker.onerror = () => {
      // a worker that cannot start: every waiting diff is computed here instead
      worker = null;
      for (const done of waiting.values()) done(null);
      waiting.clear();
    };
  }
  return worker;
}

function computeElsewhere(oldText: string, newText: string, contextLines: number): Promise<DiffResult> {
  const local = () => new Promise<DiffResult>((resolve) => setTimeout(() => resolve(calculateUnifiedDiff(oldText, newText, contextLines)), 0));
  const w = diffWorker();
  if (!w) return local();
  const id = nextId++;
  return new Promise<DiffResult | null>((resolve) => {
    waiting.set(id, resolve);
    w.postMessage({ id, oldText, newText, contextLines });
  }).then((result) => result ?? local());
}

/** The diff of two texts, or null while a large one is being computed. */
export function useUnifiedDiff(oldText: string, newText: string, contextLines: number): DiffResult | null {
  const small = oldText.length + newText.length < WORKER_THRESHOLD;
  const immediate = useMemo(() => (small ? calculateUnifiedDiff(oldText, newText, contextLines) : null), [small, oldText, newText, contextLines]);
  const [computed, setComputed] = useState<{ oldText: string; newText: string; contextLines: number; result: DiffResult } | null>(null);
  useEffect(() => {
    if (small) return;
    let current = true;
    void computeElsewhere(oldText, newText, contextLines).then((result) => {
      if (current) setComputed({ oldText, newText, contextLines, result });
    });
    return () => {
      current = false;
    };
  }, [small, oldText, newText, contextLines]);
  if (immediate) return immediate;
  const fresh = computed && computed.oldText === oldText && computed.newText === newText && computed.contextLines === contextLines;
  return fresh ? computed.result : null;
}
