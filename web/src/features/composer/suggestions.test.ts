import { describe, expect, it } from "vitest";
import { getSuggestions, LatestQueue, nextSelection } from "./suggestions";

describe("suggestions", () => {
  it.each([
    [3, 1, 0, -1],
    [0, -1, 4, 0],
    [5, 4, 2, 1],
    [3, -1, 3, 0],
    [3, 2, 4, 2],
  ])("from %i rows with %i selected to %i rows selects %i", (before, selected, after, expected) => {
    expect(nextSelection(before, selected, after)).toBe(expected);
  });

  it("gives commands after a slash, files after an at, and nothing for a failing lookup", async () => {
    const sources = {
      commands: () => [{ command: "compact" }, { command: "clear" }],
      searchFiles: async (q: string) => {
        if (q === "boom") throw new Error("no shell");
        return [{ fileName: "main.ts", filePath: "src", fullPath: "src/main.ts", fileType: "file" as const }];
      },
    };
    expect((await getSuggestions(sources, "/comp")).map((s) => [s.key, s.text])).toEqual([["cmd-compact", "/compact"]]);
    expect((await getSuggestions(sources, "@ma")).map((s) => [s.key, s.text])).toEqual([["file-src/main.ts", "@src/main.ts"]]);
    expect(await getSuggestions(sources, "@boom")).toEqual([]);
    expect(await getSuggestions(sources, "plain")).toEqual([]);
  });

  it("runs one lookup at a time and only the newest of the words that waited", async () => {
    const ran: string[] = [];
    let release!: () => void;
    const queue = new LatestQueue<string>(async (word) => {
      ran.push(word);
      if (word === "a") await new Promise<void>((r) => (release = r));
    });
    queue.push("a");
    queue.push("b");
    queue.push("c");
    expect(ran).toEqual(["a"]);
    release();
    await new Promise((r) => setTimeout(r, 0));
    expect(ran).toEqual(["a", "c"]);
  });
});
