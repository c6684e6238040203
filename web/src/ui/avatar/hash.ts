// The identifier hash every avatar style starts from. It runs over UTF-16 code
// units (not code points) with 32-bit wrap-around, so every client that hashes
// the same text picks the same picture.
export function avatarHash(id: string): number {
  let h = 0;
  for (let i = 0; i < id.length; i++) h = (Math.imul(h, 31) + id.charCodeAt(i)) | 0;
  // Math.abs on a double: −2^31 becomes 2^31 instead of overflowing.
  return Math.abs(h);
}

export const PIXEL_PALETTE = ["#0a0310", "#49007e", "#ff005b", "#ff7d10", "#ffb238"] as const;
export const PIXEL_PALETTE_MONO = ["#070707", "#242424", "#575757", "#979797", "#bbbbbb"] as const;

/** Palette index of each of the 64 cells, row by row. */
export function pixelCells(id: string): number[] {
  const h = avatarHash(id);
  return Array.from({ length: 64 }, (_, k) => (h % (k + 1)) % 5);
}

export const TINT_PAIRS = [
  { tint: "#FFA617", background: "#0056B3" },
  { tint: "#59C9DF", background: "#DC2626" },
  { tint: "#C678FF", background: "#16A34A" },
  { tint: "#FF79D7", background: "#047857" },
  { tint: "#FFD800", background: "#4C1D95" },
  { tint: "#84E600", background: "#C026D3" },
] as const;
export const TINT_MONO = { tint: "#999999", background: "#F0F0F0" } as const;

export const PICTOGRAM_COUNT = 420;
export const GRADIENT_COUNT = 100;

export function brutalistChoice(id: string, monochrome: boolean) {
  return {
    pictogram: avatarHash(id) % PICTOGRAM_COUNT,
    colors: monochrome ? TINT_MONO : TINT_PAIRS[avatarHash(id + "color") % TINT_PAIRS.length],
  };
}

export const gradientChoice = (id: string) => avatarHash(id) % GRADIENT_COUNT;
