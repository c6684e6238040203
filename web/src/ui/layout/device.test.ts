import { describe, expect, it } from "vitest";
import { deviceClass, isLandscape, sidebarTitleBesideLogo, sidebarWidth } from "./device";

describe("device class", () => {
  it("switches at a 9-inch diagonal (1440 points)", () => {
    // 864 × 1152 is exactly 1440 points diagonal.
    expect(deviceClass(864, 1152)).toBe("tablet");
    expect(deviceClass(863, 1152)).toBe("phone");
    expect(deviceClass(800, 600)).toBe("phone");
    expect(deviceClass(1280, 800)).toBe("tablet");
    expect(deviceClass(390, 844)).toBe("phone");
  });
  it("is landscape only when wider than high", () => {
    expect(isLandscape(1000, 999)).toBe(true);
    expect(isLandscape(800, 800)).toBe(false);
  });
});

describe("sidebar width", () => {
  it.each([
    [1000, 300, true],
    [700, 250, true],
    [1500, 360, false],
    [1133, 339, true],
    [1134, 340, false],
    [3000, 360, false],
  ])("a %i-point window gives %i points", (windowWidth, width, beside) => {
    expect(sidebarWidth(windowWidth)).toBe(width);
    expect(sidebarTitleBesideLogo(width, false)).toBe(beside);
  });
  it("puts the title beside the logo whenever experiments are on", () => {
    expect(sidebarTitleBesideLogo(360, true)).toBe(true);
  });
});
