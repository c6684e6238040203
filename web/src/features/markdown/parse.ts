// The agent-text grammar: one block per line or line group, no paragraph
// joining, list numbers as written, no HTML. Deliberately not CommonMark:
// agents write to this grammar (the options block is ours).

export type SpanStyle = "bold" | "italic" | "code";

export interface Span {
  styles: SpanStyle[];
  text: string;
  url: string | null;
}

export type Block =
  | { type: "text"; content: Span[] }
  | { type: "header"; level: number; content: Span[] }
  | { type: "horizontal-rule" }
  | { type: "list"; items: Span[][] }
  | { type: "numbered-list"; items: { number: number; spans: Span[] }[] }
  | { type: "code-block"; language: string | null; content: string }
  | { type: "mermaid"; content: string }
  | { type: "options"; items: string[] }
  | { type: "table"; headers: string[]; rows: string[][] };

const FENCE = "```";
const NUMBERED = /^(\d+)\.\s(.*)$/s;
const TABLE_SEPARATOR = /^[|\s\-:=]+$/;
const OPTION = /<option>(.*?)<\/option>/;

function headerLevel(line: string): number {
  for (let level = 1; level <= 6; level++) {
    if (line.startsWith("#".repeat(level) + " ")) return level;
  }
  return 0;
}

/**
 * A table row's cells. Outer bars are optional; interior empty cells are kept
 * so every value stays under its own column.
 */
export function splitTableRow(line: string): string[] {
  let body = line.trim();
  if (body.startsWith("|")) body = body.slice(1);
  if (body.endsWith("|")) body = body.slice(0, -1);
  return body.split("|").map((cell) => cell.trim());
}

const hasContent = (cells: string[]) => cells.some((cell) => cell !== "");

export function parseMarkdown(markdown: string): Block[] {
  const lines = markdown.split("\n");
  const blocks: Block[] = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i]!;
    const level = headerLevel(line);
    if (level > 0) {
      blocks.push({ type: "header", level, content: parseMarkdownSpans(line.slice(level + 1).trim(), true) });
      i++;
      continue;
    }

    const trimmed = line.trim();

    if (trimmed.startsWith(FENCE)) {
      const language = trimmed.slice(3).trim() || null;
      const body: string[] = [];
      i++;
      while (i < lines.length && lines[i]!.trim() !== FENCE) body.push(lines[i++]!);
      i++; // the closing fence, or past the end
      const content = body.join("\n");
      blocks.push(language === "mermaid" ? { type: "mermaid", content } : { type: "code-block", language, content });
      continue;
    }

    if (trimmed === "---") {
      blocks.push({ type: "horizontal-rule" });
      i++;
      continue;
    }

    if (trimmed.startsWith("<options>")) {
      const items: string[] = [];
      i++;
      while (i < lines.length && lines[i]!.trim() !== "</options>") {
        const match = OPTION.exec(lines[i]!);
        if (match) items.push(match[1]!);
        i++;
      }
      i++;
      if (items.length > 0) blocks.push({ type: "options", items });
      continue;
    }

    if (NUMBERED.test(trimmed)) {
      const items: { number: number; spans: Span[] }[] = [];
      let match: RegExpExecArray | null;
      while (i < lines.length && (match = NUMBERED.exec(lines[i]!.trim()))) {
        items.push({ number: parseInt(match[1]!, 10), spans: parseMarkdownSpans(match[2]!, false) });
        i++;
      }
      blocks.push({ type: "numbered-list", items });
      continue;
    }

    if (trimmed.startsWith("- ")) {
      const items: Span[][] = [];
      while (i < lines.length && lines[i]!.trim().startsWith("- ")) {
        items.push(parseMarkdownSpans(lines[i]!.trim().slice(2), false));
        i++;
      }
      blocks.push({ type: "list", items });
      continue;
    }

    if (trimmed.includes("|")) {
      let end = i;
      while (end < lines.length && lines[end]!.includes("|")) end++;
      const gathered = lines.slice(i, end);
      const separator = gathered[1]?.trim();
      const headers = splitTableRow(gathered[0]!);
      if (separator !== undefined && TABLE_SEPARATOR.test(separator) && separator.includes("-") && hasContent(headers)) {
        // The separator line is never data; rows need not start with a bar.
        const rows = gathered.slice(2).map(splitTableRow).filter(hasContent);
        blocks.push({ type: "table", headers, rows });
        i = end;
        continue;
      }
    }

    if (trimmed !== "") blocks.push({ type: "text", content: parseMarkdownSpans(trimmed, false) });
    i++;
  }
  return blocks;
}

const SPAN_MARKERS = ["**", "*", "[", "`"] as const;

function closing(text: string, from: number, marker: string): { inner: string; end: number } {
  const close = text.indexOf(marker, from);
  // An unclosed marker runs to the end of the line.
  return close < 0 ? { inner: text.slice(from), end: text.length } : { inner: text.slice(from, close), end: close + marker.length };
}

function matchLink(text: string, at: number): { label: string; url: string | null; end: number } | null {
  const close = text.indexOf("]", at + 1);
  if (close <= at + 1) return null;
  const label = text.slice(at + 1, close);
  if (text[close + 1] === "(") {
    const urlEnd = text.indexOf(")", close + 2);
    if (urlEnd > close + 2) return { label, url: text.slice(close + 2, urlEnd), end: urlEnd + 1 };
  }
  return { label, url: null, end: close + 1 };
}

/** Bold, italic, inline code and links within one line; in headers bold and italic are plain. */
export function parseMarkdownSpans(text: string, header: boolean): Span[] {
  const spans: Span[] = [];
  let plain = "";
  const flush = () => {
    if (plain !== "") spans.push({ styles: [], text: plain, url: null });
    plain = "";
  };
  const push = (span: Span) => {
    flush();
    if (span.text !== "") spans.push(span);
  };

  let i = 0;
  while (i < text.length) {
    const marker = SPAN_MARKERS.find((m) => text.startsWith(m, i));
    if (marker === "**" || marker === "*") {
      const { inner, end } = closing(text, i + marker.length, marker);
      push({ styles: header ? [] : [marker === "**" ? "bold" : "italic"], text: inner, url: null });
      i = end;
    } else if (marker === "`") {
      const { inner, end } = closing(text, i + 1, "`");
      push({ styles: ["code"], text: inner, url: null });
      i = end;
    } else if (marker === "[" && matchLink(text, i)) {
      const link = matchLink(text, i)!;
      if (link.url === null) plain += text.slice(i, link.end);
      else push({ styles: [], text: link.label, url: link.url });
      i = link.end;
    } else {
      plain += text[i];
      i++;
    }
  }
  flush();
  return spans;
}

/** Drops blank lines at both ends and the indentation all other lines share. */
export function trimIdent(text: string): string {
  const lines = text.split("\n");
  while (lines.length > 0 && lines[0]!.trim() === "") lines.shift();
  while (lines.length > 0 && lines[lines.length - 1]!.trim() === "") lines.pop();
  let indent = Infinity;
  for (const line of lines) {
    if (line.trim() === "") continue;
    indent = Math.min(indent, line.length - line.trimStart().length);
  }
  if (!Number.isFinite(indent)) indent = 0;
  return lines.map((line) => line.slice(indent)).join("\n");
}
