import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DraftSaver } from "./draft";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("draft saving", () => {
  it("saves at once across blank, after a quiet spell otherwise, and flushes what waits", () => {
    const saved: string[] = [];
    const saver = new DraftSaver("", (t) => saved.push(t));
    saver.changed("h");
    expect(saved).toEqual(["h"]);
    saver.changed("he");
    saver.changed("hel");
    vi.advanceTimersByTime(1999);
    expect(saved).toEqual(["h"]);
    vi.advanceTimersByTime(1);
    expect(saved).toEqual(["h", "hel"]);
    saver.changed("hello");
    saver.flush();
    expect(saved).toEqual(["h", "hel", "hello"]);
    vi.advanceTimersByTime(5000);
    saver.changed("  ");
    expect(saved).toEqual(["h", "hel", "hello", "  "]);
    saver.changed("");
    saver.flush();
    expect(saved).toHaveLength(4);
  });

  it("a send clears the draft and nothing waiting brings it back", () => {
    const saved: string[] = [];
    const saver = new DraftSaver("stored", (t) => saved.push(t));
    saver.changed("stored and more");
    saver.cleared();
    vi.advanceTimersByTime(5000);
    saver.flush();
    expect(saved).toEqual([""]);
  });
});
