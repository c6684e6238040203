import { describe, expect, it } from "vitest";
import { contextWarning, hackMode, isSandboxed, modeLabel, nextModeKey, type ModeOption } from "./modes";

const option = (key: string, name = key): ModeOption => ({ key, name, nameKey: null, description: null });

describe("mode display", () => {
  it.each([
    [180_500, false, { percent: 5, level: "critical" }],
    [172_000, false, { percent: 9, level: "warning" }],
    [100_000, false, null],
    [100_000, true, { percent: 47, level: "warning" }],
    [250_000, false, { percent: 0, level: "critical" }],
    [0, true, null],
    [undefined, true, null],
  ])("a context of %s tokens (always shown: %s) gives %j", (size, always, expected) => {
    expect(contextWarning(size, always)).toEqual(expected);
  });

  it("Shift+Tab moves to the next mode, wraps, and starts from the first for an unknown one", () => {
    const modes = ["default", "acceptEdits", "plan"].map((k) => option(k));
    expect(nextModeKey(modes, "default")).toBe("acceptEdits");
    expect(nextModeKey(modes, "plan")).toBe("default");
    expect(nextModeKey(modes, "yolo")).toBe("default");
    expect(nextModeKey([], "plan")).toBeNull();
  });

  it.each([
    [{ sandbox: true }, true],
    [{ sandbox: {} }, true],
    [{ sandbox: { enabled: false } }, false],
    [{ sandbox: { enabled: true } }, true],
    [{ sandbox: 0 }, false],
    [{}, false],
    [null, false],
  ])("sandbox metadata %j is sandboxed: %s", (meta, expected) => {
    expect(isSandboxed(meta)).toBe(expected);
  });

  it("names doubled modes once and marks unguarded modes in a sandbox", () => {
    expect(hackMode("x", " Build, Build ")).toBe("Build");
    expect(hackMode("plan", "plan")).toBe("Plan");
    expect(hackMode("p", "plan/plan")).toBe("Plan");
    expect(hackMode("plan", "Plan Mode")).toBe("Plan Mode");
    expect(modeLabel(option("yolo", "YOLO"), true, " (sandboxed)")).toBe("YOLO (sandboxed)");
    expect(modeLabel(option("yolo", "YOLO"), false, " (sandboxed)")).toBe("YOLO");
    expect(modeLabel(option("plan", "Plan Mode"), true, " (sandboxed)")).toBe("Plan Mode");
  });
});
