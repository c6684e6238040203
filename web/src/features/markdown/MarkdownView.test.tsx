// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Modal } from "../../ui/Modal";
import { openableUrl } from "./links";
import { MarkdownView, type MarkdownViewProps } from "./MarkdownView";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

vi.mock("./mermaid", () => ({
  renderMermaid: async (source: string) => {
    if (source.includes("broken")) throw new Error("Parse error");
    return '<svg data-testid="diagram"><text>ok</text></svg>';
  },
}));

let cleanup: (() => void) | null = null;
afterEach(() => {
  cleanup?.();
  cleanup = null;
});

async function render(props: MarkdownViewProps): Promise<HTMLElement> {
  const container = document.createElement("div");
  document.body.appendChild(container);
  const root = createRoot(container);
  await act(async () => root.render(<MarkdownView {...props} />));
  cleanup = () => {
    act(() => root.unmount());
    container.remove();
  };
  return container;
}

describe("openableUrl", () => {
  it.each([
    ["https://github.com/owner/repo#readme", "https://github.com/owner/repo#readme"],
    ["http://example.com", "http://example.com/"],
    ["mailto:someone@example.com", "mailto:someone@example.com"],
    ["javascript:alert(1)", null],
    ["JaVaScRiPt:alert(1)", null],
    ["java\tscript:alert(1)", null],
    ["data:text/html,<script>alert(1)</script>", null],
    ["file:///etc/passwd", null],
    ["quorvel:///account?abc", null],
    ["quorvel-app://app/", null],
    ["vbscript:msgbox", null],
    ["/relative/path", null],
    ["//evil.example/x", null],
    ["https://user:pw@example.com/", null],
    ["", null],
  ])("%j", (raw, expected) => {
    expect(openableUrl(raw)).toBe(expected);
  });
});

describe("MarkdownView", () => {
  it("makes only safe links clickable and opens them through the handler", async () => {
    const opened: string[] = [];
    const view = await render({
      markdown: "[docs](https://x.org/a#b) [bad](javascript:alert(1)) [file](file:///etc/passwd)",
      onOpenUrl: (url) => opened.push(url),
    });
    const anchors = view.querySelectorAll("a");
    expect([...anchors].map((a) => a.textContent)).toEqual(["docs"]);
    expect(view.textContent).toContain("bad");
    act(() => anchors[0]!.click());
    expect(opened).toEqual(["https://x.org/a#b"]);
    // without a handler no link is live
    cleanup!();
    const inert = await render({ markdown: "[docs](https://x.org/)" });
    expect(inert.querySelectorAll("a")).toHaveLength(0);
  });

  it("never turns agent text into markup", async () => {
    const view = await render({
      markdown: '<img src=x onerror="window.__hit=1"> **<script>window.__hit=2</script>**\n| <b>x</b> | y |\n|---|---|\n| <svg onload=alert(1)> | z |\n```html\n<iframe src="javascript:alert(1)"></iframe>\n```',
    });
    expect(view.querySelectorAll("img, script, b, svg, iframe")).toHaveLength(0);
    expect(view.textContent).toContain("<img src=x");
  });

  it("turns options into answer buttons only with a handler", async () => {
    const chosen: string[] = [];
    const markdown = "Pick one:\n<options>\n<option>Run tests</option>\n<option>Skip</option>\n</options>";
    const view = await render({ markdown, onOption: ({ title }) => chosen.push(title) });
    const buttons = [...view.querySelectorAll("button.md-option")] as HTMLButtonElement[];
    expect(buttons.map((b) => b.textContent)).toEqual(["Run tests", "Skip"]);
    act(() => buttons[1]!.click());
    expect(chosen).toEqual(["Skip"]);
    cleanup!();
    const inert = await render({ markdown });
    expect(inert.querySelectorAll("button.md-option")).toHaveLength(0);
    expect(inert.querySelectorAll(".md-option")).toHaveLength(2);
  });

  it("draws tables by column with empty cells where a row is short", async () => {
    const view = await render({ markdown: "| a | b |\n|---|---|\n| 1 | 2 |\n| 3 |" });
    const columns = [...view.querySelectorAll(".md-table-column")].map((c) => [...c.children].map((cell) => cell.textContent));
    expect(columns).toEqual([
      ["a", "1", "3"],
      ["b", "2", ""],
    ]);
  });

  it("copies code and says whether it worked", async () => {
    const alert = vi.spyOn(Modal, "alert").mockImplementation(() => {});
    const writeText = vi.fn().mockResolvedValueOnce(undefined).mockRejectedValueOnce(new Error("denied"));
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const view = await render({ markdown: "```ts\nconst a = 1;\n```" });
    expect(view.querySelector(".md-code-language")!.textContent).toBe("ts");
    const copy = view.querySelector("button.md-copy") as HTMLButtonElement;
    await act(async () => copy.click());
    await act(async () => copy.click());
    expect(writeText).toHaveBeenCalledWith("const a = 1;");
    expect(alert.mock.calls).toEqual([
      ["Success", "Code copied"],
      ["Error", "Copy failed"],
    ]);
    alert.mockRestore();
  });

  it("shows a diagram, or the error text above its source", async () => {
    const view = await render({ markdown: "```mermaid\ngraph TD; A-->B\n```\n```mermaid\nbroken\n```" });
    await act(async () => {});
    expect(view.querySelectorAll("[data-testid=diagram]")).toHaveLength(1);
    const failed = view.querySelector(".md-mermaid-failed")!;
    expect(failed.querySelector(".md-mermaid-error")!.textContent).toBe("Mermaid diagram syntax error");
    expect(failed.querySelector("pre")!.textContent).toBe("broken");
  });
});
