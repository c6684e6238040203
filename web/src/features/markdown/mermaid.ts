// Mermaid is large: it is fetched on the first diagram only. It runs at the
// strict security level without HTML labels, and its SVG is sanitised before
// it reaches the page, since the diagram source comes from an agent.
import type { Mermaid } from "mermaid";

let loading: Promise<Mermaid> | null = null;
let sequence = 0;

function load(): Promise<Mermaid> {
  loading ??= import("mermaid").then(({ default: mermaid }) => {
    mermaid.initialize({
      startOnLoad: false,
      theme: "dark",
      securityLevel: "strict",
      htmlLabels: false,
      flowchart: { htmlLabels: false },
      suppressErrorRendering: true,
      // keys a diagram's own init directive may not change
      secure: ["secure", "securityLevel", "startOnLoad", "maxTextSize", "maxEdges", "htmlLabels", "flowchart", "themeCSS", "suppressErrorRendering"],
    });
    return mermaid;
  });
  return loading;
}

export async function sanitizeSvg(svg: string): Promise<string> {
  const { default: DOMPurify } = await import("dompurify");
  return DOMPurify.sanitize(svg, {
    USE_PROFILES: { svg: true, svgFilters: true },
    ADD_TAGS: ["style"],
    FORBID_TAGS: ["foreignObject", "a", "script", "image", "use"],
    FORBID_ATTR: ["href", "xlink:href"],
  });
}

/** The diagram as sanitised SVG markup; throws on a syntax error. */
export async function renderMermaid(source: string): Promise<string> {
  const mermaid = await load();
  await mermaid.parse(source);
  const { svg } = await mermaid.render(`quorvel-mermaid-${++sequence}`, source);
  return sanitizeSvg(svg);
}
