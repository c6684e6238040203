// Faults switched on through the admin endpoint. Each one is bounded (a duration, a count or
// both) and removes itself; none outlives MAX_DURATION_MS.

export const MAX_DURATION_MS = 60_000;
const DEFAULT_DURATION_MS = 5_000;

export type FaultKind = 'http-500' | 'delay' | 'duplicate-updates' | 'reorder-updates' | 'withhold-acks';
const KINDS: FaultKind[] = ['http-500', 'delay', 'duplicate-updates', 'reorder-updates', 'withhold-acks'];

export interface Fault {
  id: number;
  kind: FaultKind;
  percent: number;          // http-500
  ms: number;               // delay
  remaining: number | null; // events left before it stops; null = only the time bound
  expiresAt: number;
  hits: number;
  seen: number;
}

export class FaultError extends Error {}

function num(v: unknown, name: string, min: number, max: number, dflt?: number): number {
  if (v === undefined && dflt !== undefined) return dflt;
  if (typeof v !== 'number' || !Number.isFinite(v) || v < min || v > max) throw new FaultError(`${name} must be a number from ${min} to ${max}`);
  return v;
}

export class Faults {
  private list: Fault[] = [];
  private nextId = 1;
  private timers = new Map<number, NodeJS.Timeout>();

  constructor(private now: () => number = Date.now) {}

  add(plan: Record<string, unknown>): Fault {
    const kind = plan.kind as FaultKind;
    if (!KINDS.includes(kind)) throw new FaultError(`unknown fault kind: ${String(plan.kind)}`);
    const durationMs = num(plan.durationMs, 'durationMs', 1, MAX_DURATION_MS, DEFAULT_DURATION_MS);
    const f: Fault = {
      id: this.nextId++, kind,
      percent: kind === 'http-500' ? num(plan.percent, 'percent', 1, 100, 100) : 0,
      ms: kind === 'delay' ? num(plan.ms, 'ms', 1, 10_000) : 0,
      remaining: plan.count === undefined ? null : num(plan.count, 'count', 1, 100_000),
      expiresAt: this.now() + durationMs, hits: 0, seen: 0,
    };
    this.list.push(f);
    const t = setTimeout(() => this.remove(f.id), durationMs);
    t.unref();
    this.timers.set(f.id, t);
    return f;
  }

  remove(id: number): void {
    this.list = this.list.filter((f) => f.id !== id);
    clearTimeout(this.timers.get(id));
    this.timers.delete(id);
  }

  clear(): void { for (const f of [...this.list]) this.remove(f.id); }

  active(): Fault[] {
    const now = this.now();
    return this.list.filter((f) => f.expiresAt > now);
  }

  /** Consumes one event of the first active fault of this kind that fires for it. */
  private take(kind: FaultKind, fires: (f: Fault) => boolean = () => true): Fault | null {
    const f = this.active().find((x) => x.kind === kind);
    if (!f) return null;
    f.seen++;
    if (!fires(f)) return null;
    f.hits++;
    if (f.remaining !== null && --f.remaining <= 0) this.remove(f.id);
    return f;
  }

  /** N% of requests, spread evenly and deterministically (the k-th request fails when the running share crosses a whole number). */
  shouldFail500(): boolean {
    return !!this.take('http-500', (f) => Math.floor(f.seen * f.percent / 100) > Math.floor((f.seen - 1) * f.percent / 100));
  }
  delayMs(): number { return this.take('delay')?.ms ?? 0; }
  shouldDuplicate(): boolean { return !!this.take('duplicate-updates'); }
  shouldReorder(): boolean { return !!this.take('reorder-updates'); }
  shouldWithholdAck(): boolean { return !!this.take('withhold-acks'); }

  describe(): object[] {
    return this.active().map((f) => ({ id: f.id, kind: f.kind, percent: f.percent || undefined, ms: f.ms || undefined,
      remaining: f.remaining ?? undefined, expiresAt: f.expiresAt, hits: f.hits }));
  }
}
