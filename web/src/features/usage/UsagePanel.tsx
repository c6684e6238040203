// The usage report: a period, its totals, a chart over time and the models
// that used the most. The core asks the relay (and keeps asking while it fails);
// leaving the screen or choosing another period cancels that query.
import { useEffect, useState } from "react";
import type { UsagePoint, UsageTotals } from "../../bridge/protocol";
import { useCore } from "../../core/state";
import { getCurrentLanguage, t, type PlainTextKey } from "../../text";
import { formatCostTotal, formatTokenCount, formatTokenTotal, modelBars, type UsageMetric, type UsagePeriod } from "./format";
import { UsageChart } from "./UsageChart";
import "./usage.css";

type State =
  | { kind: "loading" }
  | { kind: "error"; message: string }
  | { kind: "ready"; points: UsagePoint[]; totals: UsageTotals };

const PERIODS: { period: UsagePeriod; key: PlainTextKey }[] = [
  { period: "today", key: "usage.today" },
  { period: "7days", key: "usage.last7Days" },
  { period: "30days", key: "usage.last30Days" },
];
const METRICS: { metric: UsageMetric; key: PlainTextKey }[] = [
  { metric: "tokens", key: "usage.tokens" },
  { metric: "cost", key: "usage.cost" },
];

let nextRequest = 0;
const requestId = () => `usage-${Date.now().toString(36)}-${++nextRequest}`;

export function UsagePanel({ sessionId }: { sessionId?: string }) {
  const { client } = useCore();
  const [period, setPeriod] = useState<UsagePeriod>("7days");
  const [metric, setMetric] = useState<UsageMetric>("tokens");
  const [state, setState] = useState<State>({ kind: "loading" });

  useEffect(() => {
    const id = requestId();
    let pending = true;
    setState({ kind: "loading" });
    client
      .call("usage.query", { requestId: id, period, ...(sessionId ? { sessionId } : {}) })
      .then(
        (result) => {
          if (!pending) return;
          pending = false;
          if (result.status === "ok") setState({ kind: "ready", points: result.points ?? [], totals: result.totals! });
          else if (result.status === "notAuthenticated") setState({ kind: "error", message: t("usageReport.notAuthenticated") });
          else if (result.status === "sessionNotFound") setState({ kind: "error", message: t("usageReport.sessionNotFound") });
          else if (result.status !== "cancelled") setState({ kind: "error", message: t("usageReport.loadFailed") });
        },
        () => {
          if (!pending) return;
          pending = false;
          setState({ kind: "error", message: t("usageReport.loadFailed") });
        },
      );
    return () => {
      if (!pending) return;
      pending = false;
      void client.call("usage.cancel", { requestId: id }).catch(() => {});
    };
  }, [client, period, sessionId]);

  if (state.kind === "loading")
    return (
      <div className="usage-centre" data-testid="usage-loading" role="status" aria-busy="true">
        <span className="spinner usage-spinner" />
      </div>
    );
  if (state.kind === "error")
    return (
      <div className="usage-centre" data-testid="usage-error" role="alert">
        <svg className="usage-error-glyph" width={48} height={48} viewBox="0 0 24 24" aria-hidden>
          <circle cx="12" cy="12" r="9.5" fill="none" stroke="currentColor" strokeWidth="2" />
          <path d="M12 7v6.5M12 16.5v.5" stroke="currentColor" strokeWidth="2" strokeLinecap="round" />
        </svg>
        <p className="usage-error-text">{state.message}</p>
      </div>
    );

  const locale = getCurrentLanguage();
  const models = modelBars(state.totals);
  return (
    <div className="usage-panel" data-testid="usage-panel" data-period={period}>
      <div className="usage-segments" role="group">
        {PERIODS.map((p) => (
          <button
            key={p.period}
            className="usage-segment"
            aria-pressed={p.period === period}
            onClick={() => setPeriod(p.period)}
            data-testid={`usage-period-${p.period}`}
          >
            {t(p.key)}
          </button>
        ))}
      </div>

      <div className="usage-card usage-totals">
        <div className="usage-total">
          <span className="usage-total-label">{t("usage.totalTokens")}</span>
          <span className="usage-total-value" data-testid="usage-total-tokens">{formatTokenTotal(state.totals.totalTokens, locale)}</span>
        </div>
        <div className="usage-total">
          <span className="usage-total-label">{t("usage.totalCost")}</span>
          <span className="usage-total-value" data-testid="usage-total-cost">{formatCostTotal(state.totals.totalCost)}</span>
        </div>
      </div>

      {state.points.length > 0 && (
        <section className="usage-section" data-testid="usage-over-time">
          <h2 className="usage-section-title">{t("usage.usageOverTime")}</h2>
          <div className="usage-segments usage-metric" role="group">
            {METRICS.map((m) => (
              <button
                key={m.metric}
                className="usage-segment"
                aria-pressed={m.metric === metric}
                onClick={() => setMetric(m.metric)}
                data-testid={`usage-metric-${m.metric}`}
              >
                {t(m.key)}
              </button>
            ))}
          </div>
          <div className="usage-card">
            <UsageChart points={state.points} metric={metric} />
          </div>
        </section>
      )}

      {models.length > 0 && (
        <section className="usage-section" data-testid="usage-by-model">
          <h2 className="usage-section-title">{t("usage.byModel")}</h2>
          <div className="usage-card">
            {models.map((m) => (
              <div key={m.model} className="usage-model" data-testid="usage-model">
                <div className="usage-model-head">
                  <span className="usage-model-name">{m.model}</span>
                  <span className="usage-model-tokens">{formatTokenCount(m.tokens, locale)}</span>
                </div>
                <div className="usage-model-track">
                  <div className="usage-model-fill" style={{ width: `${m.percent}%` }} />
                </div>
              </div>
            ))}
          </div>
        </section>
      )}
    </div>
  );
}
