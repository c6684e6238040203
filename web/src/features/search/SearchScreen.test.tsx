// @vitest-environment jsdom
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { click, fakeCore, hello, mountApp, settle, type, type Mounted } from "../../testing/fakeCore";
import { messageFocus } from "../session/messageFocus";

let app: Mounted | null = null;
afterEach(() => {
  app?.unmount();
  app = null;
  messageFocus.set(null);
  window.history.replaceState(null, "", "/");
});

const session = (id: string, name: string) => ({ id, updatedAt: 1, createdAt: 1, presence: 1, metadata: { path: `/home/dev/${name}`, name } });
const wait = (ms: number) => act(async () => new Promise((r) => setTimeout(r, ms)));

async function open(answer: (text: string) => unknown, path = "/search") {
  window.history.replaceState(null, "", path);
  const store = { sessions: { s1: session("s1", "checkout"), s2: session("s2", "billing") }, machines: {}, sessionListViewData: [], isDataReady: true };
  const core = fakeCore({ hello: hello({ auth: { status: "signedIn", error: null }, store }), "search.messages": ({ text }: { text: string }) => answer(text) });
  app = await mountApp(core.client);
  return core;
}

describe("search screen", { timeout: 30000 }, () => {
  it("asks once the typing pauses, marks the matches by group, and opens the message found", async () => {
    const core = await open((text) => ({
      text,
      indexed: 3,
      groups: [
        { sessionId: "s2", hits: [{ messageId: "m9", createdAt: Date.now(), line: "<b>flaky</b> test again", ranges: [[3, 8], [13, 17]] }] },
        { sessionId: "gone", hits: [{ messageId: "m1", createdAt: 0, line: "flaky", ranges: [[0, 5]] }] },
      ],
    }));
    await type(app!.q("search-input"), "fl");
    await type(app!.q("search-input"), "flaky te");
    await wait(250);
    await settle();
    // only the text that stood when typing paused was asked
    expect(core.params["search.messages"]).toEqual([{ text: "flaky te", limit: 200 }]);
    const groups = [...app!.container.querySelectorAll("[data-testid=search-group]")];
    expect(groups.map((g) => g.querySelector("h2")?.textContent)).toEqual(["billing", "Removed session"]);
    // a line from the agent is text, never markup
    const line = groups[0].querySelector(".search-line")!;
    expect(line.textContent).toBe("<b>flaky</b> test again");
    expect(line.querySelector("b")).toBeNull();
    expect([...line.querySelectorAll("mark")].map((m) => m.textContent)).toEqual(["flaky", "test"]);

    await click(groups[0].querySelector("[data-testid=search-hit]"));
    expect(window.location.pathname).toBe("/session/s2");
    expect(messageFocus.get()).toEqual({ sessionId: "s2", messageId: "m9" });
  });

  it("never shows an answer under a text it was not asked for, and says when nothing matched", async () => {
    let release: (v: unknown) => void = () => {};
    await open((text) => (text === "slow" ? new Promise((r) => (release = r)) : { text, indexed: 5, groups: [] }));
    await type(app!.q("search-input"), "slow");
    await wait(200);
    await type(app!.q("search-input"), "none");
    await wait(200);
    release({ text: "slow", indexed: 5, groups: [{ sessionId: "s1", hits: [{ messageId: "m1", createdAt: 0, line: "slow", ranges: [[0, 4]] }] }] });
    await settle();
    expect(app!.q("search-results")).toBeNull();
    expect(app!.q("search-empty")?.textContent).toContain("Nothing found for “none”");
  });

  it("opens from anywhere with Ctrl+Shift+F", async () => {
    await open(() => ({ text: "", indexed: 0, groups: [] }), "/");
    await act(async () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "F", code: "KeyF", ctrlKey: true, shiftKey: true, bubbles: true })));
    await settle();
    expect(window.location.pathname).toBe("/search");
    expect(app!.q("search-idle")).not.toBeNull();
  });
});
