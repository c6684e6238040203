// The pictures behind the brutalist and gradient styles, grown from seeds
// instead of shipped as image files. Each entry depends only on its family
// and number, so the list's order (and every user's avatar) stays put as long
// as this file does; the digest test notices any change.
//
// All numbers are rounded to integers before they become text, so the output
// is the same on every engine.

/** mulberry32: small, fast, and identical everywhere JavaScript runs. */
function rng(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const seedOf = (family: number, n: number) => Math.imul(family * 7919 + n + 1, 2654435761) >>> 0;

/** A single-colour pictogram in a 100 × 100 box. */
export interface Pictogram {
  name: string;
  d: string;
  evenOdd: boolean;
}

type Rand = () => number;
const pick = <T,>(r: Rand, list: readonly T[]): T => list[Math.floor(r() * list.length)];
const int = (r: Rand, lo: number, hi: number) => lo + Math.floor(r() * (hi - lo + 1));
const rnd = (v: number) => Math.round(v);

const rect = (x: number, y: number, w: number, h: number) => `M${x} ${y}h${w}v${h}h${-w}Z`;
const circle = (cx: number, cy: number, r: number) => `M${cx - r} ${cy}a${r} ${r} 0 1 0 ${2 * r} 0a${r} ${r} 0 1 0 ${-2 * r} 0Z`;
/** A quarter disc with its centre at the given corner of the box. */
function quarter(x: number, y: number, s: number, corner: number): string {
  const cx = corner === 0 || corner === 3 ? x : x + s;
  const cy = corner < 2 ? y : y + s;
  const sx = cx === x ? x + s : x;
  const ey = cy === y ? y + s : y;
  const sweep = corner === 0 || corner === 2 ? 1 : 0;
  return `M${cx} ${cy}L${sx} ${cy}A${s} ${s} 0 0 ${sweep} ${cx} ${ey}Z`;
}
/** Half a disc on one side of the box (0 top, 1 right, 2 bottom, 3 left). */
function half(x: number, y: number, s: number, side: number): string {
  const r = s / 2;
  if (side === 0) return `M${x} ${y + r}A${r} ${r} 0 0 1 ${x + s} ${y + r}Z`;
  if (side === 1) return `M${x + r} ${y}A${r} ${r} 0 0 1 ${x + r} ${y + s}Z`;
  if (side === 2) return `M${x + s} ${y + r}A${r} ${r} 0 0 1 ${x} ${y + r}Z`;
  return `M${x + r} ${y + s}A${r} ${r} 0 0 1 ${x + r} ${y}Z`;
}
function triangle(x: number, y: number, s: number, corner: number): string {
  const pts = [
    [x, y],
    [x + s, y],
    [x + s, y + s],
    [x, y + s],
  ];
  const [a, b, c] = [pts[corner], pts[(corner + 1) % 4], pts[(corner + 3) % 4]];
  return `M${a[0]} ${a[1]}L${b[0]} ${b[1]}L${c[0]} ${c[1]}Z`;
}

/** Soft, organic: a blob with satellites, rings and arcs. */
function abstract(r: Rand): { d: string; evenOdd: boolean } {
  const parts: string[] = [];
  const points = int(r, 5, 9);
  const cx = int(r, 38, 62);
  const cy = int(r, 38, 62);
  const base = int(r, 18, 30);
  const pts = Array.from({ length: points }, (_, i) => {
    const angle = (i / points) * Math.PI * 2;
    const radius = base + r() * 16;
    return [rnd(cx + Math.cos(angle) * radius), rnd(cy + Math.sin(angle) * radius)];
  });
  // Quadratic curves through the midpoints give a closed smooth outline.
  const mid = (i: number) => {
    const [a, b] = [pts[i % points], pts[(i + 1) % points]];
    return [rnd((a[0] + b[0]) / 2), rnd((a[1] + b[1]) / 2)];
  };
  let d = `M${mid(0)[0]} ${mid(0)[1]}`;
  for (let i = 1; i <= points; i++) d += `Q${pts[i % points][0]} ${pts[i % points][1]} ${mid(i)[0]} ${mid(i)[1]}`;
  parts.push(d + "Z");
  const extras = int(r, 0, 3);
  let evenOdd = false;
  for (let i = 0; i < extras; i++) {
    const kind = pick(r, ["dot", "hole", "bar"] as const);
    if (kind === "dot") parts.push(circle(int(r, 10, 90), int(r, 10, 90), int(r, 4, 10)));
    else if (kind === "hole" && !evenOdd) {
      parts.push(circle(cx, cy, int(r, 5, Math.max(6, base - 8))));
      evenOdd = true;
    } else parts.push(rect(int(r, 8, 60), int(r, 8, 88), int(r, 16, 32), int(r, 3, 6)));
  }
  return { d: parts.join(""), evenOdd };
}

/** Geometric: a 2 × 2 or 3 × 3 grid of quarter discs, halves, triangles and squares. */
function bauhaus(r: Rand): { d: string; evenOdd: boolean } {
  const n = r() < 0.5 ? 2 : 3;
  const s = rnd(90 / n);
  const parts: string[] = [];
  for (let row = 0; row < n; row++)
    for (let col = 0; col < n; col++) {
      const x = 5 + col * s;
      const y = 5 + row * s;
      const kind = int(r, 0, 5);
      const turn = int(r, 0, 3);
      if (kind === 0) parts.push(quarter(x, y, s, turn));
      else if (kind === 1) parts.push(half(x, y, s, turn));
      else if (kind === 2) parts.push(triangle(x, y, s, turn));
      else if (kind === 3) parts.push(circle(x + s / 2, y + s / 2, rnd(s * 0.4)));
      else if (kind === 4) parts.push(rect(x, y, s, s));
      // kind 5 leaves the cell empty
    }
  if (parts.length === 0) parts.push(circle(50, 50, 30));
  return { d: parts.join(""), evenOdd: false };
}

/** Heavy and blocky: slabs, stairs and a cut-out window. */
function brutalism(r: Rand): { d: string; evenOdd: boolean } {
  const parts: string[] = [];
  const kind = int(r, 0, 2);
  if (kind === 0) {
    // stacked slabs of varying width
    let y = 10;
    while (y < 86) {
      const h = int(r, 8, 20);
      const w = int(r, 40, 80);
      parts.push(rect(int(r, 10, 90 - w), y, w, Math.min(h, 90 - y)));
      y += h + int(r, 0, 4);
    }
  } else if (kind === 1) {
    // stairs from one side
    const steps = int(r, 3, 6);
    const s = rnd(80 / steps);
    const left = r() < 0.5;
    for (let i = 0; i < steps; i++) {
      const h = s * (i + 1);
      parts.push(rect(left ? 10 + i * s : 90 - (i + 1) * s, 90 - h, s, h));
    }
  } else {
    // a block with windows
    const w = int(r, 50, 80);
    const h = int(r, 50, 80);
    const x = rnd((100 - w) / 2);
    const y = rnd((100 - h) / 2);
    parts.push(rect(x, y, w, h));
    const cols = int(r, 1, 3);
    const rows = int(r, 1, 3);
    const gw = rnd(w / (cols * 2 + 1));
    const gh = rnd(h / (rows * 2 + 1));
    for (let i = 0; i < rows; i++) for (let j = 0; j < cols; j++) if (r() < 0.8) parts.push(rect(x + gw * (2 * j + 1), y + gh * (2 * i + 1), gw, gh));
    return { d: parts.join(""), evenOdd: true };
  }
  return { d: parts.join(""), evenOdd: false };
}

const FAMILIES = [
  { name: "Abstract", count: 262, draw: abstract },
  { name: "Bauhaus", count: 40, draw: bauhaus },
  { name: "Brutalism", count: 118, draw: brutalism },
] as const;

let pictograms: Pictogram[] | null = null;

/** The 420 pictograms in family order: Abstract 1–262, Bauhaus 1–40, Brutalism 1–118. */
export function allPictograms(): Pictogram[] {
  if (pictograms) return pictograms;
  pictograms = [];
  FAMILIES.forEach((family, f) => {
    for (let n = 1; n <= family.count; n++) pictograms!.push({ name: `${family.name} ${n}`, ...family.draw(rng(seedOf(f, n))) });
  });
  return pictograms;
}

export interface GradientPicture {
  name: string;
  /** degrees, for the linear part */
  angle: number;
  stops: [string, string, string];
  /** a soft light spot in the 100 × 100 box */
  glow: { x: number; y: number; r: number; color: string };
}

const hex = (v: number) => v.toString(16).padStart(2, "0");
function hsl(h: number, s: number, l: number): string {
  // integer HSL → RGB, so the text is the same everywhere
  const a = (s / 100) * Math.min(l / 100, 1 - l / 100);
  const f = (n: number) => {
    const k = (n + h / 30) % 12;
    return Math.round(255 * (l / 100 - a * Math.max(-1, Math.min(k - 3, 9 - k, 1))));
  };
  return `#${hex(f(0))}${hex(f(8))}${hex(f(4))}`;
}

let gradients: GradientPicture[] | null = null;

/** The 100 gradient pictures, "01" to "100". */
export function allGradients(): GradientPicture[] {
  if (gradients) return gradients;
  gradients = [];
  for (let n = 1; n <= 100; n++) {
    const r = rng(seedOf(9, n));
    const hue = int(r, 0, 359);
    const spread = int(r, 30, 140) * (r() < 0.5 ? -1 : 1);
    const at = (k: number) => (((hue + spread * k) % 360) + 360) % 360;
    gradients.push({
      name: String(n).padStart(2, "0"),
      angle: int(r, 0, 23) * 15,
      stops: [hsl(at(0), int(r, 60, 95), int(r, 45, 62)), hsl(at(0.5), int(r, 55, 90), int(r, 50, 70)), hsl(at(1), int(r, 60, 95), int(r, 40, 60))],
      glow: { x: int(r, 15, 85), y: int(r, 15, 85), r: int(r, 30, 60), color: hsl(at(1.5), int(r, 70, 100), int(r, 70, 85)) },
    });
  }
  return gradients;
}
