import type { UsagePoint } from "../../bridge/protocol";
import { t } from "../../text";
import { CHART_HEIGHT, chartBars, timeLabel, type UsageMetric } from "./format";

interface Props {
  points: readonly UsagePoint[];
  metric: UsageMetric;
  height?: number;
  /** Pressing a column hands its point and position here; without it the columns are plain. */
  onBarPress?: (point: UsagePoint, index: number) => void;
}

export function UsageChart({ points, metric, height = CHART_HEIGHT, onBarPress }: Props) {
  if (points.length === 0) return <p className="usage-empty" data-testid="usage-chart-empty">{t("usageReport.noData")}</p>;
  const now = new Date();
  const bars = chartBars(points, metric, height);
  return (
    <div className="usage-chart" data-testid="usage-chart" data-metric={metric}>
      {bars.map((bar) => {
        const content = (
          <>
            <div className="usage-column-plot" style={{ height }}>
              {bar.label !== null && <span className="usage-bar-value">{bar.label}</span>}
              <div className={`usage-bar usage-bar-${metric}`} style={{ height: bar.height }} data-testid="usage-bar" />
            </div>
            <span className="usage-time-label">{timeLabel(bar.point.timestamp, now)}</span>
          </>
        );
        return onBarPress ? (
          <button key={bar.point.timestamp} className="usage-column" onClick={() => onBarPress(bar.point, bar.index)} data-testid="usage-column">
            {content}
          </button>
        ) : (
          <div key={bar.point.timestamp} className="usage-column" data-testid="usage-column">
            {content}
          </div>
        );
      })}
    </div>
  );
}
