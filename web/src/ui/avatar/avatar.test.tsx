// @vitest-environment jsdom
import { createHash } from "node:crypto";
import { act } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it } from "vitest";
import { AvatarView } from "./Avatar";
import { allGradients, allPictograms } from "./generate";
import { avatarHash, brutalistChoice, gradientChoice, pixelCells } from "./hash";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("avatar hash", () => {
  it.each([
    ["", 0],
    ["abc", 96354],
    ["color", 94842723],
    // wraps at 32 bits on every step
    ["polygenelubricants", 2147483648],
    // one code unit per half of a surrogate pair, not one per code point
    ["😀", Math.abs((0xd83d * 31 + 0xde00) | 0)],
  ])("%j → %i", (id, hash) => {
    expect(avatarHash(id)).toBe(hash);
  });

  it("picks the documented entries", () => {
    expect(new Set(pixelCells(""))).toEqual(new Set([0]));
    expect(brutalistChoice("", false)).toEqual({ pictogram: 0, colors: { tint: "#FF79D7", background: "#047857" } });
    expect(allPictograms()[brutalistChoice("", false).pictogram].name).toBe("Abstract 1");
    expect(brutalistChoice("abc", false).pictogram).toBe(174);
    expect(allPictograms()[174].name).toBe("Abstract 175");
    expect(brutalistChoice("abc", false).colors.tint).toBe("#FF79D7");
    expect(brutalistChoice("abc", true).colors).toEqual({ tint: "#999999", background: "#F0F0F0" });
    expect(allGradients()[gradientChoice("abc")].name).toBe("55");
    expect(allGradients()[gradientChoice("")].name).toBe("01");
  });
});

describe("generated pictures", () => {
  it("keep their order, names and drawing (a change here changes every user's avatar)", () => {
    const pictograms = allPictograms();
    expect(pictograms).toHaveLength(420);
    expect([pictograms[261].name, pictograms[262].name, pictograms[301].name, pictograms[302].name, pictograms[419].name]).toEqual([
      "Abstract 262",
      "Bauhaus 1",
      "Bauhaus 40",
      "Brutalism 1",
      "Brutalism 118",
    ]);
    expect(allGradients()).toHaveLength(100);
    const digest = (v: unknown) => createHash("sha256").update(JSON.stringify(v)).digest("hex");
    expect(digest(pictograms)).toBe("b3fa758fede561aa644c1c582f5c60ce84daad75eacdae80fb752676c9827bff");
    expect(digest(allGradients())).toBe("ad7abd87a3c586366c45e9d8f32291223d9469004fcfda5a0f5b801b6cc89c24");
    for (const p of pictograms) expect(p.d).toMatch(/^M[-\d. ZMLAQahv]{10,}$/);
  });
});

describe("Avatar", () => {
  function render(node: React.ReactNode) {
    const container = document.createElement("div");
    const root = createRoot(container);
    act(() => root.render(node));
    return container;
  }
  const look = { avatarStyle: "brutalist", showFlavorIcons: true };

  it("chooses style, tint and badge", () => {
    const mono = render(<AvatarView id="abc" monochrome {...look} />);
    expect(mono.querySelector("rect")!.getAttribute("fill")).toBe("#F0F0F0");
    expect(mono.querySelector("path")!.getAttribute("fill")).toBe("#999999");
    // a generated avatar without flavor carries the claude mark
    expect(mono.querySelector("[data-testid=avatar-badge]")!.getAttribute("data-flavor")).toBe("claude");
    // an uploaded picture without flavor carries none
    expect(render(<AvatarView id="x" imageUrl="https://example.com/a.png" {...look} />).querySelector("[data-testid=avatar-badge]")).toBeNull();
    // an unknown style draws the gradient, which monochrome leaves in colour
    const unknown = render(<AvatarView id="abc" monochrome avatarStyle="unknown" showFlavorIcons={false} />);
    expect(unknown.querySelector("svg")!.getAttribute("data-picture")).toBe("55");
    expect(unknown.querySelector("[data-testid=avatar-badge]")).toBeNull();
  });

  it("shows a thumbhash placeholder until the picture loads, and ignores a broken one", () => {
    const good = render(<AvatarView id="x" imageUrl="https://example.com/a.png" thumbhash="1QcSHQRnh493V4dIh4eXh1h4kJUI" {...look} />);
    expect(good.querySelector("[data-testid=avatar-placeholder]")!.getAttribute("src")).toMatch(/^data:image\/png;base64,/);
    const broken = render(<AvatarView id="x" imageUrl="https://example.com/a.png" thumbhash="%%%" {...look} />);
    expect(broken.querySelector("[data-testid=avatar-placeholder]")).toBeNull();
  });
});
