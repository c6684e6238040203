// @vitest-environment jsdom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Message } from "../../bridge/protocol";
import { CoreProvider, stateFromHello, useLoadOlderMessages, useSessionMessages } from "../../core/state";
import { fakeCore, settle } from "../../testing/fakeCore";
import { ChatList } from "./ChatList";
import { indexAt, rowTops, windowFor } from "./VirtualList";

// Every drawn text is counted, so a test sees exactly which rows drew again.
const drawn = vi.hoisted(() => new Map<string, number>());
vi.mock("../markdown/MarkdownView", () => ({
  MarkdownView: ({ markdown }: { markdown: string }) => {
    drawn.set(markdown, (drawn.get(markdown) ?? 0) + 1);
    return <p>{markdown}</p>;
  },
}));

const text = (i: number, body = `text ${i}`): Message => ({ id: `m${i}`, kind: "agent-text", text: body, createdAt: i });

function Conversation() {
  const { messages } = useSessionMessages("s1");
  return <ChatList sessionId="s1" messages={messages} metadata={null} controlledByUser={false} showThinking={false} />;
}

let unmount: (() => void) | null = null;
afterEach(() => {
  unmount?.();
  unmount = null;
  drawn.clear();
});

async function mount(count: number) {
  const messages = Array.from({ length: count }, (_, i) => text(count - 1 - i)); // newest first
  const core = fakeCore({ "messages.subscribe": () => ({ sessionId: "s1", messages, isLoaded: true }), "messages.unsubscribe": () => ({}) });
  const container = document.createElement("div");
  document.body.appendChild(container);
  const root = createRoot(container);
  const initial = stateFromHello({ product: "Quorvel", version: "0", protocol: 1, host: "browser" } as never);
  await act(async () =>
    root.render(
      <CoreProvider client={core.client} initial={initial}>
        <Conversation />
      </CoreProvider>,
    ),
  );
  await settle();
  unmount = () => {
    act(() => root.unmount());
    container.remove();
  };
  const upsert = async (upserts: Message[]) => {
    await act(async () => core.emit("messages.changed", { sessionId: "s1", upserts, isLoaded: true }));
    await settle();
  };
  return { container, upsert };
}

describe("chat list", () => {
  it("keeps the page bounded and draws only the changed row in a 10,000-message session", async () => {
    const { container, upsert } = await mount(10_000);
    const rows = () => [...container.querySelectorAll("[data-vkey]")].map((r) => r.getAttribute("data-vkey"));
    expect(rows().length).toBeGreaterThan(0);
    expect(rows().length).toBeLessThanOrEqual(80);
    // newest at the bottom
    expect(rows().at(-1)).toBe("m9999");

    drawn.clear();
    await upsert([text(10_000, "a new message")]);
    expect([...drawn]).toEqual([["a new message", 1]]);
    expect(rows().at(-1)).toBe("m10000");

    drawn.clear();
    await upsert([text(9_999, "text 9999, edited")]);
    expect([...drawn]).toEqual([["text 9999, edited", 1]]);
    expect(rows().length).toBeLessThanOrEqual(80);
  });

  it("hides thinking messages unless asked", async () => {
    const { displayedMessages } = await import("./ChatList");
    const thinking = { ...text(2), isThinking: true };
    expect(displayedMessages([thinking, text(1)], false).map((m) => m.id)).toEqual(["m1"]);
    expect(displayedMessages([thinking, text(1)], true).map((m) => m.id)).toEqual(["m1", "m2"]);
  });
});

describe("older pages", () => {
  function Paged() {
    const { messages, hasOlder } = useSessionMessages("s1");
    const loadOlder = useLoadOlderMessages("s1");
    return (
      <ChatList sessionId="s1" messages={messages} metadata={null} controlledByUser={false} showThinking={false} onNearStart={hasOlder ? loadOlder : undefined} />
    );
  }

  it("asks for the page before the first row while the rows do not fill the screen, until the start", async () => {
    // A screen of 600 px; jsdom lays nothing out, so the rows stay above its bottom.
    const height = vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(600);
    const all = Array.from({ length: 120 }, (_, i) => text(119 - i)); // newest first
    const page = (from: number) => ({ sessionId: "s1", isLoaded: true, messages: all.slice(from, from + 50), hasOlder: from + 50 < all.length });
    const core = fakeCore({
      "messages.subscribe": () => page(0),
      "messages.loadOlder": (p) => page(all.findIndex((m) => m.id === (p as { before: string }).before) + 1),
      "messages.unsubscribe": () => ({}),
    });
    const container = document.createElement("div");
    document.body.appendChild(container);
    const root = createRoot(container);
    const initial = stateFromHello({ product: "Quorvel", version: "0", protocol: 1, host: "browser" } as never);
    await act(async () =>
      root.render(
        <CoreProvider client={core.client} initial={initial}>
          <Paged />
        </CoreProvider>,
      ),
    );
    for (let i = 0; i < 5; i++) await settle();
    expect(core.params["messages.loadOlder"]).toEqual([
      { sessionId: "s1", before: "m70" },
      { sessionId: "s1", before: "m20" },
    ]);
    expect(container.querySelectorAll("[data-vkey]").length).toBeGreaterThan(0);
    act(() => root.unmount());
    container.remove();
    height.mockRestore();
  });
});

describe("windowing", () => {
  const heights = new Map([
    ["a", 10],
    ["b", 50],
  ]);
  const tops = rowTops(["a", "b", "c", "d"], heights, 100);

  it("adds measured heights and estimates", () => {
    expect([...tops]).toEqual([0, 10, 60, 160, 260]);
    expect([indexAt(tops, 0), indexAt(tops, 10), indexAt(tops, 59), indexAt(tops, 500)]).toEqual([0, 1, 1, 3]);
  });

  it("covers the viewport plus the overscan, at most maxRows", () => {
    expect(windowFor(tops, 60, 50, 0, 10)).toEqual({ start: 2, end: 3 });
    expect(windowFor(tops, 60, 50, 40, 10)).toEqual({ start: 1, end: 3 });
    expect(windowFor(tops, 0, 1000, 0, 2)).toEqual({ start: 0, end: 2 });
    expect(windowFor(tops, 0, 1000, 0, 2, true)).toEqual({ start: 2, end: 4 });
  });
});
