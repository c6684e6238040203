import { describe, expect, it } from "vitest";
import { isSearchShortcut, segments } from "./search";

const marked = (line: string, ranges: number[][]) => segments(line, ranges).map((s) => (s.match ? `[${s.text}]` : s.text)).join("");

describe("segments", () => {
  it.each([
    ["one span", "run the tests now", [[8, 13]], "run the [tests] now"],
    ["spans out of order and at both ends", "tests run tests", [[10, 15], [0, 5]], "[tests] run [tests]"],
    ["overlapping spans are merged forward", "abcdef", [[0, 3], [2, 5]], "[abc][de]f"],
    ["spans past the end are clamped", "short", [[3, 99], [50, 60]], "sho[rt]"],
    ["malformed spans are ignored", "plain", [[2], [4, 1], [1.5, 3]], "plain"],
    ["surrogate pairs count as two units", "😀 needle", [[3, 9]], "😀 [needle]"],
    ["no line", "", [], ""],
  ])("%s", (_name, line, ranges, expected) => {
    expect(marked(line as string, ranges as number[][])).toBe(expected);
  });
});

describe("isSearchShortcut", () => {
  const key = (init: Partial<KeyboardEvent>) => ({ key: "F", code: "KeyF", metaKey: false, ctrlKey: false, altKey: false, shiftKey: false, ...init }) as KeyboardEvent;
  it("is Ctrl or Cmd with Shift and F, nothing else", () => {
    expect(isSearchShortcut(key({ ctrlKey: true, shiftKey: true }))).toBe(true);
    expect(isSearchShortcut(key({ metaKey: true, shiftKey: true }))).toBe(true);
    // other layouts: the key's own letter counts when the code differs
    expect(isSearchShortcut(key({ ctrlKey: true, shiftKey: true, code: "KeyY", key: "F" }))).toBe(true);
    expect(isSearchShortcut(key({ ctrlKey: true }))).toBe(false);
    expect(isSearchShortcut(key({ ctrlKey: true, shiftKey: true, altKey: true }))).toBe(false);
    expect(isSearchShortcut(key({ shiftKey: true }))).toBe(false);
  });
});
