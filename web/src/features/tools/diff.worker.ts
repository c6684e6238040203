// Computes large diffs away from the page's thread.
import { calculateUnifiedDiff } from "./diff";

self.onmessage = (event: MessageEvent<{ id: number; oldText: string; newText: string; contextLines: number }>) => {
  const { id, oldText, newText, contextLines } = event.data;
  self.postMessage({ id, result: calculateUnifiedDiff(oldText, newText, contextLines) });
};
