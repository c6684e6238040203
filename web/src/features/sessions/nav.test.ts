// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { inboxBadge } from "../home/badge";
import { needsAttention, setFavicon } from "./favicon";

describe("inbox badge", () => {
  it.each([
    [100, false, { kind: "count", text: "99+" }],
    [99, true, { kind: "count", text: "99" }],
    [1, false, { kind: "count", text: "1" }],
    [0, true, { kind: "dot" }],
    [0, false, null],
  ])("%i pending, content %s", (pending, content, badge) => {
    expect(inboxBadge(pending, content)).toEqual(badge);
  });
});

describe("favicon signal", () => {
  it("turns active only for online sessions with pending requests", () => {
    expect(needsAttention([{ presence: 1700000000000, agentState: { requests: { r1: {} } } }])).toBe(false);
    expect(needsAttention([{ presence: "online", agentState: { requests: {} } }, { presence: "online", agentState: null }])).toBe(false);
    expect(needsAttention([{ presence: "online", agentState: { requests: { r1: {} } } }])).toBe(true);
  });

  it("reuses the icon link, or creates one, with a cache-busting time", () => {
    document.head.innerHTML = "";
    setFavicon("/favicon-active.ico", document, 42);
    const links = document.head.querySelectorAll("link[rel~='icon']");
    expect(links.length).toBe(1);
    expect((links[0] as HTMLLinkElement).getAttribute("href")).toBe("/favicon-active.ico?t=42");
    expect((links[0] as HTMLLinkElement).type).toBe("image/x-icon");
    setFavicon("/favicon.ico", document, 43);
    expect(document.head.querySelectorAll("link[rel~='icon']").length).toBe(1);
    expect(document.head.querySelector("link")!.getAttribute("href")).toBe("/favicon.ico?t=43");
  });
});
