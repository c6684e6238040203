import { describe, expect, it } from "vitest";
import { getAllCommands, searchCommands } from "./commands";

describe("slash commands", () => {
  it("lists the built-ins, then the session's own without ignored ones or repeats", () => {
    const all = getAllCommands({ slashCommands: ["review", "clear", "stop", "deploy", "deploy", "help", 7] });
    expect(all).toEqual([
      { command: "compact", description: "Compact the conversation history" },
      { command: "clear", description: "Clear the conversation" },
      { command: "stop", description: "Stop current operation" },
      { command: "deploy" },
    ]);
    expect(getAllCommands(null).map((c) => c.command)).toEqual(["compact", "clear"]);
  });

  it("searches names before descriptions, fuzzily, within the limit", () => {
    const all = getAllCommands({ slashCommands: ["cancel", "deploy", "abort", "debug"] });
    expect(searchCommands(all, "co")[0].command).toBe("compact");
    expect(searchCommands(all, "cmpact").map((c) => c.command)).toEqual(["compact"]);
    expect(searchCommands(all, "deplo").map((c) => c.command)).toEqual(["deploy"]);
    expect(searchCommands(all, "zzzz")).toEqual([]);
    expect(searchCommands(all, "", 3).map((c) => c.command)).toEqual(["compact", "clear", "cancel"]);
    expect(searchCommands(all, "c", 2)).toHaveLength(2);
  });
});
