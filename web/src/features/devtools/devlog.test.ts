import { describe, expect, it } from "vitest";
import { appendLines, filterLines, MAX_LINES } from "./devlog";

describe("developer log lines", () => {
  it("appends text lines only, keeps the newest within the bound, and filters ignoring case", () => {
    const first = appendLines([], ["sync: started", 7, null, "Socket: connected"]);
    expect(first).toEqual(["sync: started", "Socket: connected"]);
    expect(appendLines(first, "not a list")).toBe(first);
    const many = appendLines(first, Array.from({ length: MAX_LINES }, (_, i) => `line ${i}`));
    expect(many.length).toBe(MAX_LINES);
    expect(many[0]).toBe("line 0");
    expect(filterLines(first, "SOCKET")).toEqual(["Socket: connected"]);
    expect(filterLines(first, "  ")).toBe(first);
  });
});
