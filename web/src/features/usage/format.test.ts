import { describe, expect, it } from "vitest";
import type { UsagePoint } from "../../bridge/protocol";
import { chartBars, formatBarValue, formatCostTotal, formatTokenTotal, modelBars, pointValue, timeLabel } from "./format";

const point = (timestamp: number, tokens: Record<string, number>, cost: Record<string, number> = {}): UsagePoint => ({ timestamp, tokens, cost });

describe("usage figures", () => {
  it("formats totals and bar values with JavaScript's rounding", () => {
    const cases: [number, string, string][] = [
      // tokens, total, above a bar
      [1_234_567, "1.23M", "1.2M"],
      [2_345_000, "2.35M", "2.3M"],
      [1_000_000, "1.00M", "1.0M"],
      [12_345, "12.3K", "12.3K"],
      [999_999, "1000.0K", "1000.0K"],
      [1_000, "1.0K", "1.0K"],
      [999, "999", "999"],
      [0, "0", "0"],
    ];
    for (const [tokens, total, bar] of cases) {
      expect([tokens, formatTokenTotal(tokens, "en")]).toEqual([tokens, total]);
      expect([tokens, formatBarValue(tokens, "tokens")]).toEqual([tokens, bar]);
    }
    expect(formatCostTotal(0)).toBe("$0.0000");
    expect(formatCostTotal(0.12345)).toBe("$0.1235");
    expect(formatBarValue(1.005, "cost")).toBe("$1.00"); // toFixed's binary rounding, as the page has always shown it
    expect(formatBarValue(12.5, "cost")).toBe("$12.50");
  });

  it("counts only the metric's entries and labels today by hour, other days by date", () => {
    expect(pointValue(point(0, { a: 3, b: 4 }, { a: 0.5 }), "tokens")).toBe(7);
    expect(pointValue(point(0, { a: 3 }, { a: 0.5, b: 0.25 }), "cost")).toBe(0.75);
    const now = new Date(2026, 0, 5, 18, 0);
    expect(timeLabel(new Date(2026, 0, 5, 15, 0).getTime() / 1000, now)).toBe("3 PM");
    expect(timeLabel(new Date(2026, 0, 5, 0, 0).getTime() / 1000, now)).toBe("12 AM");
    expect(timeLabel(new Date(2026, 0, 4, 15, 0).getTime() / 1000, now)).toBe("Jan 4");
  });

  it("draws the last thirty points, scaled to the largest, with labels only on tall bars", () => {
    const forty = Array.from({ length: 40 }, (_, i) => point(i * 86400, { m: i + 1 }));
    const bars = chartBars(forty, "tokens", 180);
    expect(bars).toHaveLength(30);
    expect(bars[0]!.point.timestamp).toBe(10 * 86400);
    expect(bars[29]!.height).toBe(180);
    expect(bars[29]!.label).toBe("40");
    expect(bars[0]!.label).toBe("11"); // 11/40 of 180 = 49.5 points

    const low = chartBars([point(0, { m: 1 }), point(1, { m: 100 })], "tokens", 180);
    expect(low[0]!.height).toBe(2); // 1.8 raised to the minimum
    expect(low[0]!.label).toBeNull();

    const zeros = chartBars([point(0, { m: 0 }), point(1, {})], "cost", 180);
    expect(zeros.map((b) => [b.height, b.label])).toEqual([[2, null], [2, null]]);
    // Values under 1 are scaled against 1, not against themselves.
    expect(chartBars([point(0, {}, { m: 0.5 })], "cost", 180)[0]!.height).toBe(90);
  });

  it("lists the five models of most tokens, each as a share of the largest", () => {
    const bars = modelBars({
      totalTokens: 0,
      totalCost: 0,
      tokensByModel: { a: 10, b: 600, c: 300, d: 50, e: 1, f: 0, g: 20 },
      costByModel: {},
    });
    expect(bars.map((b) => [b.model, b.percent])).toEqual([["b", 100], ["c", 50], ["d", (50 / 600) * 100], ["g", (20 / 600) * 100], ["a", (10 / 600) * 100]]);
    expect(modelBars({ totalTokens: 0, totalCost: 0, tokensByModel: {}, costByModel: {} })).toEqual([]);
  });
});
