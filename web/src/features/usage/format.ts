// The usage report's number and time rules. They stay in the page because
// their rounding is JavaScript's (`toFixed`), which the figures must match.
import type { UsagePoint, UsageTotals } from "../../bridge/protocol";

export type UsageMetric = "tokens" | "cost";
export type UsagePeriod = "today" | "7days" | "30days";

export const CHART_HEIGHT = 180;
export const MAX_CHART_POINTS = 30;
const MIN_BAR_HEIGHT = 2;
const LABEL_MIN_BAR = 20;

/** Total tokens: 2.35M, 12.3K, or the whole number grouped as the locale groups digits. */
export function formatTokenTotal(tokens: number, locale: string): string {
  if (tokens >= 1_000_000) return `${(tokens / 1_000_000).toFixed(2)}M`;
  if (tokens >= 1_000) return `${(tokens / 1_000).toFixed(1)}K`;
  return tokens.toLocaleString(locale, { maximumFractionDigits: 0 });
}

export function formatCostTotal(cost: number): string {
  return `$${cost.toFixed(4)}`;
}

/** A model's token count with the locale's digit grouping. */
export function formatTokenCount(tokens: number, locale: string): string {
  return tokens.toLocaleString(locale, { maximumFractionDigits: 0 });
}

/** The figure above a chart bar: $1.23, 1.2M, 12.3K or 999. */
export function formatBarValue(value: number, metric: UsageMetric): string {
  if (metric === "cost") return `$${value.toFixed(2)}`;
  if (value >= 1_000_000) return `${(value / 1_000_000).toFixed(1)}M`;
  if (value >= 1_000) return `${(value / 1_000).toFixed(1)}K`;
  return value.toFixed(0);
}

export function pointValue(point: UsagePoint, metric: UsageMetric): number {
  let sum = 0;
  for (const v of Object.values(metric === "tokens" ? point.tokens : point.cost)) sum += v;
  return sum;
}

/** Under a bar: the hour (3 PM) for a point of today, else the day (Jan 5), in US English. */
export function timeLabel(timestampSeconds: number, now: Date = new Date()): string {
  const date = new Date(timestampSeconds * 1000);
  if (date.toDateString() === now.toDateString()) return date.toLocaleTimeString("en-US", { hour: "numeric", hour12: true });
  return date.toLocaleDateString("en-US", { month: "short", day: "numeric" });
}

export interface ChartBar {
  point: UsagePoint;
  index: number;
  value: number;
  height: number;
  label: string | null;
}

/** The columns to draw: the last 30 points, scaled to the largest (at least 1). */
export function chartBars(points: readonly UsagePoint[], metric: UsageMetric, height = CHART_HEIGHT): ChartBar[] {
  const shown = points.length > MAX_CHART_POINTS ? points.slice(points.length - MAX_CHART_POINTS) : points;
  const values = shown.map((p) => pointValue(p, metric));
  const max = Math.max(1, ...values);
  return shown.map((point, index) => {
    const value = values[index]!;
    const barHeight = Math.max(MIN_BAR_HEIGHT, (value / max) * height);
    const label = value > 0 && barHeight > LABEL_MIN_BAR ? formatBarValue(value, metric) : null;
    return { point, index, value, height: barHeight, label };
  });
}

export interface ModelBar {
  model: string;
  tokens: number;
  percent: number;
}

/** The five models of most tokens, most first, each as a share of the largest. */
export function modelBars(totals: UsageTotals, count = 5): ModelBar[] {
  const entries = Object.entries(totals.tokensByModel)
    .filter(([, tokens]) => tokens > 0)
    .sort((a, b) => b[1] - a[1])
    .slice(0, count);
  const max = Math.max(1, entries[0]?.[1] ?? 0);
  return entries.map(([model, tokens]) => ({ model, tokens, percent: Math.min(100, (tokens / max) * 100) }));
}
