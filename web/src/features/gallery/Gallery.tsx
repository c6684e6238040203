// Developer gallery: every kind of conversation content in one page, for
// looking at the views and for the browser tests' screenshots.
import { MarkdownView } from "../markdown/MarkdownView";
import { CommandView } from "../tools/CommandView";
import { DiffView } from "../tools/DiffView";
import { ToolFullView } from "../tools/ToolFullView";
import { ToolView } from "../tools/ToolView";
import { useConversationActions } from "../tools/actions";
import { diffSample, largeDiffSample, markdownSample, toolFixtures } from "./fixtures";
import "./gallery.css";

export function Gallery() {
  const { openUrl, sendMessage } = useConversationActions();
  return (
    <div className="gallery">
      <section className="gallery-section" data-gallery="markdown">
        <h2 className="gallery-title">Markdown</h2>
        <MarkdownView markdown={markdownSample} onOpenUrl={openUrl} onOption={({ title }) => void sendMessage("gallery", title)} />
      </section>
      <section className="gallery-section" data-gallery="tools">
        <h2 className="gallery-title">Tool views</h2>
        {toolFixtures.map((f) => (
          <div key={f.label} className="gallery-item">
            <div className="gallery-label">{f.label}</div>
            <ToolView tool={f.tool} presentation={f.presentation} messages={f.children} metadata={f.flavor ? { flavor: f.flavor } : null} sessionId="gallery" messageId={f.label} />
          </div>
        ))}
      </section>
      <section className="gallery-section" data-gallery="diffs">
        <h2 className="gallery-title">Diffs</h2>
        <DiffView {...diffSample} />
        <DiffView {...diffSample} wrapLines showLineNumbers={false} showPlusMinusSymbols={false} />
        <div data-gallery="large-diff">
          <DiffView {...largeDiffSample} />
        </div>
      </section>
      <section className="gallery-section" data-gallery="full">
        <h2 className="gallery-title">Full views</h2>
        {toolFixtures.slice(0, 5).map((f) => (
          <ToolFullView key={f.label} tool={f.tool} />
        ))}
        <CommandView command="npm test" stdout={"> vitest run\n\n✓ 161 passed"} stderr="warning: something" />
      </section>
    </div>
  );
}
