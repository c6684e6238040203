import { useMemo } from "react";
import { useProgressiveCount } from "../markdown/MarkdownView";
import { useConversationActions } from "./actions";
import type { DiffLine } from "./diff";
import { useUnifiedDiff } from "./useUnifiedDiff";
import "./tools.css";

export interface DiffViewProps {
  oldText: string;
  newText: string;
  contextLines?: number;
  showLineNumbers?: boolean;
  showPlusMinusSymbols?: boolean;
  wrapLines?: boolean;
  /** Horizontal scale of the text (1 = as set). */
  fontScaleX?: number;
}

const DOT = "\u00b7";

// Leading spaces as faint dots, so indentation changes are visible.
function LeadingDots({ text }: { text: string }) {
  const spaces = text.length - text.replace(/^ +/, "").length;
  if (spaces === 0) return <>{text}</>;
  return (
    <>
      <span className="diff-dot">{DOT.repeat(spaces)}</span>
      {text.slice(spaces)}
    </>
  );
}

function LineContent({ line }: { line: DiffLine }) {
  if (!line.tokens) return <LeadingDots text={line.content.replace(/\s+$/, "")} />;
  let dotted = false;
  return (
    <>
      {line.tokens.map((token, i) => {
        let body = <>{token.value}</>;
        if (!dotted && token.value !== "") {
          dotted = true;
          body = <LeadingDots text={token.value} />;
        }
        const changed = token.added ? "diff-inline-added" : token.removed ? "diff-inline-removed" : undefined;
        return (
          <span key={i} className={changed}>
            {body}
          </span>
        );
      })}
    </>
  );
}

const SIGN = { add: " + ", remove: " - ", normal: "   " } as const;

export function DiffView({ oldText, newText, contextLines = 3, showLineNumbers = true, showPlusMinusSymbols = true, wrapLines = false, fontScaleX = 1 }: DiffViewProps) {
  const diff = useUnifiedDiff(oldText, newText, contextLines);
  const hunks = useMemo(() => diff?.hunks ?? [], [diff]);
  // long diffs are drawn a slice of lines at a time
  const total = useMemo(() => hunks.reduce((n, h) => n + h.lines.length, 0), [hunks]);
  let budget = useProgressiveCount(total, 300, 400);
  if (!diff) return <div className="diff diff-pending" aria-busy="true" />;
  return (
    <div className={`diff${wrapLines ? " diff-wrap" : ""}`} style={fontScaleX !== 1 ? { fontSize: `${13 * fontScaleX}px` } : undefined}>
      <div className="diff-body">
        {hunks.map((hunk, h) => {
          if (budget <= 0) return null;
          const lines = hunk.lines.slice(0, budget);
          budget -= lines.length;
          return (
          <div key={h} className="diff-hunk">
            {h > 0 && <div className="diff-hunk-header">{`@@ -${hunk.oldStart},${hunk.oldLines} +${hunk.newStart},${hunk.newLines} @@`}</div>}
            {lines.map((line, i) => (
              <div key={i} className={`diff-line diff-${line.type}`}>
                {showLineNumbers && (
                  <span className="diff-number">{String((line.type === "add" ? line.newLineNumber : line.oldLineNumber) ?? "").padStart(3, " ")}</span>
                )}
                {showPlusMinusSymbols && <span className="diff-sign">{SIGN[line.type]}</span>}
                <span className="diff-content">
                  <LineContent line={line} />
                </span>
              </div>
            ))}
          </div>
          );
        })}
      </div>
    </div>
  );
}

/** A diff inside a tool card: wrapping follows the user's setting. */
export function ToolDiffView(props: { oldText: string; newText: string; showLineNumbers?: boolean; showPlusMinusSymbols?: boolean }) {
  const { settings } = useConversationActions();
  return <DiffView {...props} wrapLines={settings.wrapLinesInDiffs} />;
}
