import { describe, expect, it } from "vitest";
import { qrMatrix, qrPath } from "./QrCode";

const LINK = "quorvel:///account?" + "q2LW1oYmVq4r2bJ8y8yWf4u8kX4lq9l3R2m0a_b-c1Y";

const MASKS: ((r: number, c: number) => boolean)[] = [
  (r, c) => (r + c) % 2 === 0,
  (r) => r % 2 === 0,
  (_, c) => c % 3 === 0,
  (r, c) => (r + c) % 3 === 0,
  (r, c) => (Math.floor(r / 2) + Math.floor(c / 3)) % 2 === 0,
  (r, c) => ((r * c) % 2) + ((r * c) % 3) === 0,
  (r, c) => (((r * c) % 2) + ((r * c) % 3)) % 2 === 0,
  (r, c) => (((r + c) % 2) + ((r * c) % 3)) % 2 === 0,
];

function bits(values: boolean[]): number {
  return values.reduce((acc, dark, i) => acc | ((dark ? 1 : 0) << i), 0);
}

/** Both copies of the 15 format bits, bit i at index i. */
function formatCopies(m: boolean[][]): [number, number] {
  const n = m.length;
  const first: boolean[] = [];
  for (let i = 0; i <= 5; i++) first.push(m[i][8]);
  first.push(m[7][8], m[8][8], m[8][7]);
  for (let i = 9; i < 15; i++) first.push(m[8][14 - i]);
  const second: boolean[] = [];
  for (let i = 0; i < 8; i++) second.push(m[8][n - 1 - i]);
  for (let i = 8; i < 15; i++) second.push(m[n - 15 + i][8]);
  return [bits(first), bits(second)];
}

function bchFormat(data: number): number {
  let rem = data;
  for (let i = 0; i < 10; i++) rem = (rem << 1) ^ ((rem >>> 9) * 0x537);
  return (data << 10) | (rem & 0x3ff);
}

describe("QR code", () => {
  const m = qrMatrix(LINK);
  const n = m.length;

  it("is the smallest version that holds the link, with finders and timing in place", () => {
    // 62 bytes in byte mode at level M need version 4: 33 modules a side.
    expect(n).toBe(33);
    const finder = (r0: number, c0: number) => {
      for (let r = 0; r < 7; r++)
        for (let c = 0; c < 7; c++) {
          const ring = Math.max(Math.abs(r - 3), Math.abs(c - 3));
          expect(m[r0 + r][c0 + c], `finder at ${r0},${c0}`).toBe(ring !== 2);
        }
    };
    finder(0, 0);
    finder(0, n - 7);
    finder(n - 7, 0);
    for (let i = 8; i < n - 8; i++) {
      expect(m[6][i]).toBe(i % 2 === 0);
      expect(m[i][6]).toBe(i % 2 === 0);
    }
    expect(m[n - 8][8]).toBe(true);
  });

  it("carries level M in valid format bits, and starts its data in byte mode with the link's length", () => {
    const [a, b] = formatCopies(m);
    expect(a).toBe(b);
    const format = a ^ 0x5412;
    const data = format >>> 10;
    expect(bchFormat(data)).toBe(format);
    expect(data >>> 3).toBe(0); // level M
    const mask = MASKS[data & 7];
    const bit = (r: number, c: number) => (m[r][c] !== mask(r, c) ? 1 : 0);
    // The codewords zigzag up from the bottom-right corner, right column first;
    // version 4-M interleaves two blocks, so the first block's first two
    // codewords are the first and third in the matrix.
    const stream: number[] = [];
    for (let r = n - 1; stream.length < 24; r--) stream.push(bit(r, n - 1), bit(r, n - 2));
    const codeword = (i: number) => parseInt(stream.slice(8 * i, 8 * i + 8).join(""), 2);
    const [first, second] = [codeword(0), codeword(2)];
    expect(first >>> 4).toBe(0b0100); // byte mode
    expect(((first & 0xf) << 4) | (second >>> 4)).toBe(LINK.length);
    expect(second & 0xf).toBe(LINK.charCodeAt(0) >>> 4);
  });

  it("draws one unit square per dark module inside the quiet zone", () => {
    const dark = m.flat().filter(Boolean).length;
    const squares = qrPath(m).match(/M(\d+) (\d+)h1v1h-1z/g)!;
    expect(squares).toHaveLength(dark);
    const first = /M(\d+) (\d+)/.exec(squares[0])!;
    expect([Number(first[1]), Number(first[2])]).toEqual([4, 4]);
  });
});
