import { describe, expect, it } from "vitest";
import type { Machine, Session } from "../../bridge/protocol";
import { daemonStatus, knownFolders, renamedMetadata, resolveLaunchPath } from "./machine";

describe("machine screen rules", () => {
  it.each([
    ["~/src/app", "/Users/u", "/Users/u/src/app"],
    ["~/src/app", "/Users/u/", "/Users/u/src/app"],
    ["~", "/Users/u/", "/Users/u"],
    ["  ", "/Users/u", "/Users/u"],
    ["~/src", "C:\\Users\\u", "C:\\Users\\u\\src"],
    ["~/src", "/", "/src"],
    ["/opt/x", "/Users/u", "/opt/x"],
    ["~/src", null, "~/src"],
  ])("%j with home %j → %j", (typed, home, folder) => {
    expect(resolveLaunchPath(typed, home)).toBe(folder);
  });

  it("lists distinct folders in text order", () => {
    const s = (path: string) => ({ metadata: { path } }) as unknown as Session;
    expect(knownFolders(["/b", "/a", "/b", "/C"].map(s))).toEqual(["/C", "/a", "/b"]);
  });

  it("treats a daemon shutting down as stopped even while marked active", () => {
    const m = (active: boolean, status?: string) => ({ active, metadata: { daemonLastKnownStatus: status } }) as unknown as Machine;
    expect(daemonStatus(m(true, "shutting-down"))).toBe("stopped");
    expect(daemonStatus(m(true))).toBe("likely alive");
    expect(daemonStatus(m(false))).toBe("stopped");
  });

  it("removes the custom name on a blank answer and keeps the rest", () => {
    expect(renamedMetadata({ host: "h", displayName: "old" }, "   ")).toEqual({ host: "h" });
    expect(renamedMetadata({ host: "h" }, "  New  ")).toEqual({ host: "h", displayName: "New" });
  });
});
