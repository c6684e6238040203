import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { darkColors, lightColors } from "./colors";
import { cssVariables, darkTheme, lightTheme, resolveTheme } from "./theme";

function shape(node: object): unknown {
  return Object.fromEntries(Object.entries(node).map(([k, v]) => [k, v && typeof v === "object" ? shape(v) : typeof v]));
}

describe("themes", () => {
  it("give both tables the same keys", () => {
    expect(shape(darkColors)).toEqual(shape(lightColors));
  });

  it("name every colour as a CSS variable by its key path", () => {
    const light = cssVariables(lightTheme.colors);
    expect(light["--colors-surface-high"]).toBe("#F8F8F8");
    expect(light["--colors-groupped-background"]).toBe("#F5F5F5");
    expect(light["--colors-switch-track-active"]).toBe("#1976D2");
    expect(light["--colors-permission-button-allow-all-background"]).toBe("#007AFF");
    expect(light["--colors-shadow-opacity"]).toBe("0.1");
    expect(light["--colors-status-connecting"]).toBe("#007AFF");
    expect(cssVariables(darkTheme.colors)["--colors-status-connecting"]).toBe("#FFFFFF");
    expect(Object.keys(light)).toHaveLength(117);
  });

  it("resolve a preference against the system scheme", () => {
    expect(resolveTheme("adaptive", true)).toBe(darkTheme);
    expect(resolveTheme("adaptive", false)).toBe(lightTheme);
    expect(resolveTheme("dark", false)).toBe(darkTheme);
    expect(resolveTheme("light", true)).toBe(lightTheme);
  });

  it("paint the host page's first frame with the grouped background", () => {
    const boot = readFileSync(new URL("../../public/theme-boot.js", import.meta.url), "utf8");
    expect(boot).toContain(`dark ? "${darkColors.groupped.background}" : "${lightColors.groupped.background}"`);
    // loaded as a blocking classic script from the origin, ahead of the app; no inline script
    const html = readFileSync(new URL("../../index.html", import.meta.url), "utf8");
    expect(html).toMatch(/<script src="\/theme-boot\.js"><\/script>/);
    expect(html.indexOf("/theme-boot.js")).toBeLessThan(html.indexOf('type="module"'));
    expect(html).not.toMatch(/<script(?![^>]*\bsrc=)[^>]*>/);
  });
});
