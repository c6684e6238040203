// Seeded pseudo-random numbers (sfc32) so that a scenario plays out the same way for the same seed.
export class Rng {
  private a: number; private b: number; private c: number; private d: number;

  constructor(seed: number | string) {
    let h = 1779033703 ^ String(seed).length;
    for (const ch of String(seed)) { h = Math.imul(h ^ ch.charCodeAt(0), 3432918353); h = (h << 13) | (h >>> 19); }
    const next = () => { h = Math.imul(h ^ (h >>> 16), 2246822507); h = Math.imul(h ^ (h >>> 13), 3266489909); return (h ^= h >>> 16) >>> 0; };
    this.a = next(); this.b = next(); this.c = next(); this.d = next();
    for (let i = 0; i < 12; i++) this.float();
  }

  float(): number {
    const t = (((this.a + this.b) | 0) + this.d) | 0;
    this.d = (this.d + 1) | 0;
    this.a = this.b ^ (this.b >>> 9);
    this.b = (this.c + (this.c << 3)) | 0;
    this.c = (this.c << 21) | (this.c >>> 11);
    this.c = (this.c + t) | 0;
    return (t >>> 0) / 4294967296;
  }

  int(min: number, max: number): number { return min + Math.floor(this.float() * (max - min + 1)); }
  pick<T>(items: readonly T[]): T { return items[Math.floor(this.float() * items.length)]!; }
  chance(p: number): boolean { return this.float() < p; }

  hex(bytes: number): string {
    let s = '';
    for (let i = 0; i < bytes; i++) s += this.int(0, 255).toString(16).padStart(2, '0');
    return s;
  }

  uuid(): string {
    const h = this.hex(16).split('');
    h[12] = '4';
    h[16] = '89ab'[parseInt(h[16]!, 16) & 3]!;
    const s = h.join('');
    return `${s.slice(0, 8)}-${s.slice(8, 12)}-${s.slice(12, 16)}-${s.slice(16, 20)}-${s.slice(20)}`;
  }

  /** A lower-case alphanumeric id of the given length (the sub-agent id form). */
  cuid(len = 24): string {
    const abc = 'abcdefghijklmnopqrstuvwxyz0123456789';
    let s = abc[this.int(0, 25)]!;
    while (s.length < len) s += abc[this.int(0, 35)]!;
    return s;
  }
}
