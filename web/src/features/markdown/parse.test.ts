import { describe, expect, it } from "vitest";
import { parseMarkdown, parseMarkdownSpans, trimIdent, type Span } from "./parse";

const plain = (text: string): Span => ({ styles: [], text, url: null });

describe("parseMarkdown", () => {
  it.each([
    ["# Title", [{ type: "header", level: 1, content: [plain("Title")] }]],
    ["###   Three  ", [{ type: "header", level: 3, content: [plain("Three")] }]],
    ["#Title", [{ type: "text", content: [plain("#Title")] }]],
    ["####### seven", [{ type: "text", content: [plain("####### seven")] }]],
    // the header test looks at the untrimmed line
    ["  # indented", [{ type: "text", content: [plain("# indented")] }]],
    ["## **not bold**", [{ type: "header", level: 2, content: [plain("not bold")] }]],
    ["one\ntwo", [{ type: "text", content: [plain("one")] }, { type: "text", content: [plain("two")] }]],
    ["\n  \n", []],
    [" --- ", [{ type: "horizontal-rule" }]],
  ])("%j", (input, expected) => {
    expect(parseMarkdown(input)).toEqual(expected);
  });

  it("keeps list numbers as written and ends a list at the first other line", () => {
    expect(parseMarkdown("3. three\n  7. seven\nafter")).toEqual([
      { type: "numbered-list", items: [{ number: 3, spans: [plain("three")] }, { number: 7, spans: [plain("seven")] }] },
      { type: "text", content: [plain("after")] },
    ]);
    expect(parseMarkdown("1.no space")).toEqual([{ type: "text", content: [plain("1.no space")] }]);
  });

  it("gathers bullet items and parses their spans", () => {
    expect(parseMarkdown("- a\n - **b**\n-c")).toEqual([
      { type: "list", items: [[plain("a")], [{ styles: ["bold"], text: "b", url: null }]] },
      { type: "text", content: [plain("-c")] },
    ]);
  });

  it("reads fences: language, untrimmed body, mermaid, unclosed to the end", () => {
    expect(parseMarkdown("```ts \n  let x = 1;\n\n```\nafter")).toEqual([
      { type: "code-block", language: "ts", content: "  let x = 1;\n" },
      { type: "text", content: [plain("after")] },
    ]);
    expect(parseMarkdown("```\n# not a header\n- nor a list")).toEqual([
      { type: "code-block", language: null, content: "# not a header\n- nor a list" },
    ]);
    expect(parseMarkdown("```mermaid\ngraph TD\n  A-->B\n   ```")).toEqual([{ type: "mermaid", content: "graph TD\n  A-->B" }]);
  });

  it("takes the first option of each line and drops a block without options", () => {
    const text = "<options> ignored\n<option>Yes</option> <option>no</option>\nnoise\n  <option>Run **tests**</option>\n</options>\nafter";
    expect(parseMarkdown(text)).toEqual([
      { type: "options", items: ["Yes", "Run **tests**"] },
      { type: "text", content: [plain("after")] },
    ]);
    expect(parseMarkdown("<options>\nnothing here\n</options>")).toEqual([]);
    expect(parseMarkdown("<options>\n<option>open</option>\nrest")).toEqual([{ type: "options", items: ["open"] }]);
  });

  it("reads tables by column", () => {
    const text = "| Name | Note | Size |\n|---|:---:|--|\n| a | | 1 |\nb | x | 2\n|  |  |  |\n| c |\nafter";
    expect(parseMarkdown(text)).toEqual([
      {
        type: "table",
        headers: ["Name", "Note", "Size"],
        // the empty middle cell keeps "1" under Size; a row without a leading
        // bar is kept; an all-empty row and the separator are no data
        rows: [["a", "", "1"], ["b", "x", "2"], ["c"]],
      },
      { type: "text", content: [plain("after")] },
    ]);
  });

  it.each([
    ["| a | b |\n| x | y |"],
    ["| a | b |\n|:==:|"],
    ["| a | b |"],
    ["| | |\n|---|---|"],
  ])("falls back to text lines when %j is no table", (text) => {
    expect(parseMarkdown(text).map((b) => b.type)).toEqual(text.split("\n").map(() => "text"));
  });
});

describe("parseMarkdownSpans", () => {
  const bold = (text: string): Span => ({ styles: ["bold"], text, url: null });
  const italic = (text: string): Span => ({ styles: ["italic"], text, url: null });
  const code = (text: string): Span => ({ styles: ["code"], text, url: null });
  it.each<[string, Span[]]>([
    ["a **b** c", [plain("a "), bold("b"), plain(" c")]],
    ["**rest of line", [bold("rest of line")]],
    ["x *y* z", [plain("x "), italic("y"), plain(" z")]],
    ["2 * 3 = 6", [plain("2 "), italic(" 3 = 6")]],
    ["run `npm *ci*`", [plain("run "), code("npm *ci*")]],
    ["`open", [code("open")]],
    ["see [docs](https://x.org/a) now", [plain("see "), { styles: [], text: "docs", url: "https://x.org/a" }, plain(" now")]],
    ["[label] only", [plain("[label] only")]],
    ["[a](", [plain("[a](")]],
    ["[ no close", [plain("[ no close")]],
    ["**[b](u)**", [bold("[b](u)")]],
    ["*a**b*", [italic("a"), italic("b")]],
  ])("%j", (input, expected) => {
    expect(parseMarkdownSpans(input, false)).toEqual(expected);
  });

  it("drops bold and italic in headers, keeps code and links", () => {
    expect(parseMarkdownSpans("**a** *b* `c` [d](e)", true)).toEqual([
      plain("a"),
      plain(" "),
      plain("b"),
      plain(" "),
      code("c"),
      plain(" "),
      { styles: [], text: "d", url: "e" },
    ]);
  });
});

describe("trimIdent", () => {
  it.each([
    ["\n  \n    a\n      b\n\n    c\n \n", "a\n  b\n\nc"],
    ["\tx\n\t\ty", "x\n\ty"],
    ["", ""],
    ["   \n  ", ""],
  ])("%j", (input, expected) => {
    expect(trimIdent(input)).toBe(expected);
  });
});
