import { describe, expect, it } from "vitest";
import { applySuggestion, findActiveWord } from "./activeWord";

// "|" marks the cursor.
const at = (marked: string) => {
  const cursor = marked.indexOf("|");
  return { text: marked.replace("|", ""), selection: { start: cursor, end: cursor } };
};

describe("the active word", () => {
  it.each([
    ["/co|", "/co", "/co"],
    ["hello /cmd arg|", "/cmd arg", "/cmd arg"],
    ["hello cmd arg|", null, null],
    ["@src/ma|", "@src/ma", "@src/ma"],
    ["@src/main.|", null, null],
    ["see @src/ma|in.ts now", "@src/ma", "@src/main.ts"],
    ["a@b|", null, null],
    ["x\n/cl|", "/cl", "/cl"],
    ["(/cl|", "/cl", "/cl"],
    ["/cmd |", null, null],
    ["|/cmd", null, null],
    ["/a b c|", null, null],
  ])("%j has active word %j in %j", (marked, active, word) => {
    const { text, selection } = at(marked);
    const found = findActiveWord(text, selection);
    expect(found?.activeWord ?? null).toBe(active);
    expect(found?.word ?? null).toBe(word);
  });

  it("has none while text is selected", () => {
    expect(findActiveWord("/compact", { start: 1, end: 4 })).toBeUndefined();
  });
});

describe("applying a suggestion", () => {
  it.each([
    ["/co|", "/compact", "/compact |"],
    ["please /co| now", "/compact", "please /compact |now"],
    ["see @src/ma|in.ts", "@src/main.ts", "see @src/main.ts |"],
    ["plain |", "@a.ts", "plain @a.ts |"],
  ])("%j with %j gives %j", (marked, suggestion, expected) => {
    const { text, selection } = at(marked);
    const result = applySuggestion(text, selection, suggestion);
    expect(result.text.slice(0, result.cursor) + "|" + result.text.slice(result.cursor)).toBe(expected);
  });
});
