import { memo, startTransition, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { Modal } from "../../ui/Modal";
import { t } from "../../text";
import { highlight, isSemibold, tokenColorKey } from "./highlight";
import { openableUrl } from "./links";
import { renderMermaid } from "./mermaid";
import { parseMarkdown, type Block, type Span } from "./parse";
import "./markdown.css";

export interface MarkdownViewProps {
  markdown: string;
  /** When given, option blocks become answer buttons. */
  onOption?: (option: { title: string }) => void;
  /** Opens an allowed link; without it links are plain text. */
  onOpenUrl?: (url: string) => void;
}

// Blocks drawn in the first pass; the rest follow in background passes of
// this size, so a very long message never holds the page for long.
const FIRST_BLOCKS = 40;
const MORE_BLOCKS = 80;

/** How many of `total` items to draw now; grows in background passes. */
export function useProgressiveCount(total: number, first: number, step: number): number {
  const [count, setCount] = useState(first);
  useEffect(() => {
    if (count >= total) return;
    const timer = setTimeout(() => startTransition(() => setCount((c) => c + step)), 0);
    return () => clearTimeout(timer);
  }, [count, total, step]);
  return Math.min(count, total);
}

export const MarkdownView = memo(function MarkdownView({ markdown, onOption, onOpenUrl }: MarkdownViewProps) {
  const blocks = useMemo(() => parseMarkdown(markdown), [markdown]);
  const shown = useProgressiveCount(blocks.length, FIRST_BLOCKS, MORE_BLOCKS);
  return (
    <div className="md">
      {blocks.slice(0, shown).map((block, index) => (
        <BlockView key={index} block={block} first={index === 0} onOption={onOption} onOpenUrl={onOpenUrl} />
      ))}
    </div>
  );
});

function BlockView({ block, first, onOption, onOpenUrl }: { block: Block; first: boolean } & Omit<MarkdownViewProps, "markdown">) {
  switch (block.type) {
    case "text":
      return (
        <p className={`md-text${first ? " md-first" : ""}`}>
          <Spans spans={block.content} onOpenUrl={onOpenUrl} />
        </p>
      );
    case "header": {
      const Tag = `h${block.level}` as "h1";
      return (
        <Tag className={`md-header md-h${block.level}${first ? " md-first" : ""}`}>
          <Spans spans={block.content} onOpenUrl={onOpenUrl} />
        </Tag>
      );
    }
    case "horizontal-rule":
      return <hr className="md-rule" />;
    case "list":
      return (
        <div className="md-list">
          {block.items.map((item, i) => (
            <div key={i} className="md-text md-item">
              {"- "}
              <Spans spans={item} onOpenUrl={onOpenUrl} />
            </div>
          ))}
        </div>
      );
    case "numbered-list":
      return (
        <div className="md-list">
          {block.items.map((item, i) => (
            <div key={i} className="md-text md-item">
              {`${item.number}. `}
              <Spans spans={item.spans} onOpenUrl={onOpenUrl} />
            </div>
          ))}
        </div>
      );
    case "code-block":
      return <CodeBlock code={block.content} language={block.language} />;
    case "mermaid":
      return <MermaidBlock source={block.content} />;
    case "options":
      return <OptionsBlock items={block.items} onOption={onOption} />;
    case "table":
      return <TableBlock headers={block.headers} rows={block.rows} />;
  }
}

export function Spans({ spans, onOpenUrl }: { spans: Span[]; onOpenUrl?: (url: string) => void }) {
  return (
    <>
      {spans.map((span, i) => {
        const className = span.styles.map((s) => `md-${s}`).join(" ") || undefined;
        const url = span.url !== null && onOpenUrl ? openableUrl(span.url) : null;
        if (url) {
          return (
            <a
              key={i}
              className={`md-link ${className ?? ""}`}
              href={url}
              rel="noopener noreferrer"
              onClick={(event) => {
                // never navigate the app's own window: the core opens the system browser
                event.preventDefault();
                onOpenUrl!(url);
              }}
            >
              {span.text}
            </a>
          );
        }
        return className ? (
          <span key={i} className={className}>
            {span.text}
          </span>
        ) : (
          <span key={i}>{span.text}</span>
        );
      })}
    </>
  );
}

export function SimpleSyntaxHighlighter({ code, language, selectable = true }: { code: string; language: string | null; selectable?: boolean }) {
  const tokens = useMemo(() => highlight(code, language), [code, language]);
  const parts: ReactNode[] = tokens.map((token, i) => {
    if (token.type === "newline") return "\n";
    if (token.type === "default" && !language) return token.text;
    const key = tokenColorKey(token);
    return (
      <span key={i} className={isSemibold(token.type) ? "md-token md-semibold" : "md-token"} style={{ color: `var(--colors-${key.replace(/([a-z0-9])([A-Z])/g, "$1-$2").toLowerCase()})` }}>
        {token.text}
      </span>
    );
  });
  return <code className={`md-code-text${selectable ? "" : " md-unselectable"}`}>{parts}</code>;
}

async function copyText(text: string): Promise<void> {
  if (!navigator.clipboard?.writeText) throw new Error("clipboard unavailable");
  await navigator.clipboard.writeText(text);
}

export function CodeBlock({ code, language }: { code: string; language: string | null }) {
  return (
    <div className="md-codeblock">
      {language && <div className="md-code-language">{language}</div>}
      <pre className="md-code-scroll">
        <SimpleSyntaxHighlighter code={code} language={language} />
      </pre>
      <button
        type="button"
        className="md-copy"
        onClick={() => {
          copyText(code).then(
            () => Modal.alert(t("common.success"), t("markdown.codeCopied")),
            () => Modal.alert(t("common.error"), t("markdown.copyFailed")),
          );
        }}
      >
        {t("common.copy")}
      </button>
    </div>
  );
}

type DiagramState = { kind: "rendering" } | { kind: "done"; svg: string } | { kind: "failed" };

export function MermaidBlock({ source }: { source: string }) {
  const [state, setState] = useState<DiagramState>({ kind: "rendering" });
  const host = useRef<HTMLDivElement>(null);
  useEffect(() => {
    let current = true;
    setState({ kind: "rendering" });
    renderMermaid(source).then(
      (svg) => current && setState({ kind: "done", svg }),
      () => current && setState({ kind: "failed" }),
    );
    return () => {
      current = false;
    };
  }, [source]);
  useEffect(() => {
    // the markup was sanitised by renderMermaid
    if (state.kind === "done" && host.current) host.current.innerHTML = state.svg;
  }, [state]);

  if (state.kind === "failed") {
    return (
      <div className="md-mermaid-failed">
        <div className="md-mermaid-error">{t("markdown.mermaidSyntaxError")}</div>
        <CodeBlock code={source} language={null} />
      </div>
    );
  }
  return (
    <div className="md-mermaid">
      {state.kind === "rendering" ? <div className="md-mermaid-placeholder" aria-busy="true" /> : <div ref={host} className="md-mermaid-svg" />}
    </div>
  );
}

function OptionsBlock({ items, onOption }: { items: string[]; onOption?: (option: { title: string }) => void }) {
  return (
    <div className="md-options">
      {items.map((item, i) =>
        onOption ? (
          <button key={i} type="button" className="md-option md-option-active" onClick={() => onOption({ title: item })}>
            {item}
          </button>
        ) : (
          <div key={i} className="md-option">
            {item}
          </div>
        ),
      )}
    </div>
  );
}

function TableBlock({ headers, rows }: { headers: string[]; rows: string[][] }) {
  return (
    <div className="md-table">
      {headers.map((header, column) => (
        <div key={column} className="md-table-column">
          <div className="md-table-cell md-table-header">{header}</div>
          {rows.map((row, r) => (
            <div key={r} className="md-table-cell">
              {row[column] ?? ""}
            </div>
          ))}
        </div>
      ))}
    </div>
  );
}
