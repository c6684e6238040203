// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { click, fakeCore, hello, mountApp, settle, type Handler, type Mounted } from "../../testing/fakeCore";

const signedIn = hello({ auth: { status: "signedIn", error: null } });
const day = (d: number) => Date.UTC(2026, 0, d) / 1000;
const report = {
  status: "ok",
  points: [
    { timestamp: day(3), tokens: { opus: 1_000_000, sonnet: 4_567 }, cost: { opus: 0.1, sonnet: 0.0234 } },
    { timestamp: day(4), tokens: { opus: 230_000 }, cost: { opus: 0.05 } },
  ],
  totals: { totalTokens: 1_234_567, totalCost: 0.1734, tokensByModel: { opus: 1_230_000, sonnet: 4_567 }, costByModel: { opus: 0.15, sonnet: 0.0234 } },
};

let app: Mounted | null = null;
beforeEach(() => window.history.replaceState(null, "", "/settings/usage"));
afterEach(() => {
  app?.unmount();
  app = null;
});

async function open(handlers: Record<string, Handler>) {
  const core = fakeCore({ hello: signedIn, "usage.cancel": () => ({}), ...handlers });
  app = await mountApp(core.client);
  await settle();
  return { core, app };
}

const text = (id: string) => app!.q(id)?.textContent;

describe("usage report", () => {
  it("shows the last seven days first, with totals, chart and models; the metric redraws without a query", async () => {
    const { core } = await open({ "usage.query": () => report });
    expect(core.params["usage.query"]).toEqual([{ requestId: expect.any(String), period: "7days" }]);
    expect(text("usage-total-tokens")).toBe("1.23M");
    expect(text("usage-total-cost")).toBe("$0.1734");
    expect(app!.q("usage-period-7days")?.getAttribute("aria-pressed")).toBe("true");
    expect(app!.container.querySelectorAll("[data-testid=usage-column]")).toHaveLength(2);
    const models = [...app!.container.querySelectorAll("[data-testid=usage-model]")].map((m) => m.textContent);
    expect(models).toEqual(["opus1,230,000", "sonnet4,567"]);
    await click(app!.q("usage-metric-cost"));
    expect(app!.q("usage-chart")?.getAttribute("data-metric")).toBe("cost");
    expect(core.params["usage.query"]).toHaveLength(1);
  });

  it("an empty answer shows zero totals and neither chart nor models", async () => {
    await open({ "usage.query": () => ({ status: "ok", points: [], totals: { totalTokens: 0, totalCost: 0, tokensByModel: {}, costByModel: {} } }) });
    expect(text("usage-total-tokens")).toBe("0");
    expect(text("usage-total-cost")).toBe("$0.0000");
    expect(app!.q("usage-over-time")).toBeNull();
    expect(app!.q("usage-by-model")).toBeNull();
  });

  it("a period change cancels the running query and asks again; leaving the screen cancels too", async () => {
    const answers: ((v: unknown) => void)[] = [];
    const { core } = await open({ "usage.query": (p) => (p.period === "7days" && answers.length === 0 ? report : new Promise((r) => answers.push(r))) });
    await click(app!.q("usage-period-today"));
    expect(app!.q("usage-loading")).not.toBeNull();
    const today = (core.params["usage.query"]![1] as { requestId: string }).requestId;
    expect(core.params["usage.query"]![1]).toEqual({ requestId: today, period: "today" });
    expect(core.params["usage.cancel"]).toBeUndefined(); // the first query had ended

    app!.unmount(); // the screen goes away
    app = null;
    await new Promise((r) => setTimeout(r, 0));
    expect(core.params["usage.cancel"]).toEqual([{ requestId: today }]);
    answers[0]!({ status: "cancelled" });
  });

  it("shows the failure in place of the report", async () => {
    const cases: [unknown, string][] = [
      [{ status: "sessionNotFound" }, "Session not found"],
      [{ status: "notAuthenticated" }, "Not authenticated"],
      [{ status: "failed" }, "Failed to load usage data"],
    ];
    for (const [answer, message] of cases) {
      await open({ "usage.query": () => answer });
      expect(text("usage-error")).toBe(message);
      expect(app!.q("usage-period-today")).toBeNull();
      app!.unmount();
      app = null;
    }
  });
});
