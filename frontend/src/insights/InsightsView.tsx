import type { CSSProperties } from "react";
import { groupDigits } from "../lib/numbers";
import { LoaderCircle } from "lucide-react";
import { formatShortDate } from "../workbench/format";
import { queueLabel } from "../workbench/workbenchState";
import type { CaptureInsights, InsightsRange, SpaceInsightRow } from "./computeInsights";
import "../styles/insights.css";

export interface InsightsViewProps {
  insights: CaptureInsights;
  loading: boolean;
  range: InsightsRange;
  showLocalSignals: boolean;
  onRangeChange: (range: InsightsRange) => void;
  onToggleLocalSignals: () => void;
  standby?: boolean;
}

const ranges: ReadonlyArray<{ id: InsightsRange; label: string }> = [
  { id: "30d", label: "30 days" },
  { id: "all", label: "All time" },
];

function SpaceRow({ row, prefix = "" }: { row: SpaceInsightRow; prefix?: string }) {
  return (
    <li className="insights-space-row">
      <span className="insights-space-name" dir="auto">
        {row.spaceName}
      </span>
      <span className="insights-space-line">
        {prefix}
        {groupDigits(row.total)} captured · {groupDigits(row.questions)} questions · {groupDigits(row.trash)} trash
      </span>
      <span className="insights-share" role="img" aria-label={`${row.spaceName} share ${row.share}%`}>
        <span className="insights-share-fill" style={{ width: `${row.share}%` }} />
      </span>
    </li>
  );
}

export function InsightsView({
  insights,
  loading,
  range,
  showLocalSignals,
  onRangeChange,
  onToggleLocalSignals,
  standby = false,
}: InsightsViewProps) {
  const { totals, dailyRhythm, health } = insights;
  const largest = Math.max(1, ...dailyRhythm.map((bucket) => bucket.count));
  const columns = Math.max(1, dailyRhythm.length);
  const chartStyle = {
    gridTemplateColumns: `repeat(${columns}, minmax(0, 24px))`,
    columnGap: `${Math.min(4, Math.max(1, 120 / columns))}px`,
  } as CSSProperties;
  return (
    <section
      className={["insights-panel", showLocalSignals && "revealed", standby && "standby"].filter(Boolean).join(" ")}
      aria-label="Insights"
      aria-hidden={standby || undefined}
      inert={standby}
    >
      <header className="insights-heading">
        <div>
          <p className="panel-eyebrow">Local capture signals</p>
          <h2>Insights</h2>
        </div>
        <div className="insights-range" role="group" aria-label="Insights range">
          {loading ? <LoaderCircle className="spinning" size={16} aria-label="Loading insights" /> : null}
          {ranges.map((entry) => (
            <button
              key={entry.id}
              type="button"
              className={range === entry.id ? "secondary-button selected" : "secondary-button"}
              aria-pressed={range === entry.id}
              onClick={() => onRangeChange(entry.id)}
            >
              {entry.label}
            </button>
          ))}
        </div>
      </header>
      <div className="insights-metrics" role="group" aria-label="Capture totals">
        {[
          ["Captured", `${groupDigits(totals.captured)} captured`],
          ["Open", `${groupDigits(totals.active)} active`],
          ["Questions", `${groupDigits(totals.questions)} questions`],
          ["Trash", `${groupDigits(totals.trash)} in trash`],
        ].map(([label, value]) => (
          <div key={label} className="insights-metric">
            <span>{label}</span>
            <strong>{value}</strong>
          </div>
        ))}
      </div>
      <section className="insights-card insights-rhythm" aria-label="Capture rhythm">
        <div className="insights-card-heading">
          <h3>Rhythm</h3>
          <span>
            {insights.rhythmLabel} · {totals.questionRatio}% questions
          </span>
        </div>
        <div className="insights-chart" role="img" aria-label="Captures by time bucket" style={chartStyle}>
          {dailyRhythm.map((bucket) => (
            <span
              key={bucket.day}
              className="insights-bar-slot"
              title={`${bucket.label}: ${groupDigits(bucket.count)}`}
            >
              <span
                className="insights-bar"
                style={{ height: bucket.count === 0 ? "4px" : `${Math.max(12, (bucket.count / largest) * 100)}%` }}
              />
            </span>
          ))}
        </div>
        <div className="insights-axis" aria-label="Rhythm timeline">
          <span>{insights.rhythmStartLabel}</span>
          <span>{insights.rhythmEndLabel}</span>
        </div>
      </section>
      <div className="insights-columns">
        <section className="insights-card" aria-label="Space progress">
          <div className="insights-card-heading">
            <h3>Spaces</h3>
            <span>{insights.spaceRows.length} active</span>
          </div>
          {insights.spaceRows.length === 0 ? (
            <p className="system-note">No captures in this range.</p>
          ) : (
            <ul className="insights-space-list" aria-label="Space summary">
              {insights.visibleSpaceRows.map((row) => (
                <SpaceRow key={row.spaceId} row={row} />
              ))}
              {insights.otherSpaceRow ? (
                <SpaceRow row={insights.otherSpaceRow} prefix={`${groupDigits(insights.hiddenSpaceCount)} spaces · `} />
              ) : null}
            </ul>
          )}
        </section>
        <div className="insights-side">
          <section className="insights-card" aria-label="Capture health">
            <div className="insights-card-heading">
              <h3>Health</h3>
              <span>
                {health.oldestActiveAgeDays === null ? "No open captures" : `${health.oldestActiveAgeDays}d oldest`}
              </span>
            </div>
            <div className="insights-health">
              {[
                ["Fresh", `${health.freshActive} fresh`],
                ["Aging", `${health.agingActive} aging`],
                ["Stale", `${health.staleActive} stale`],
                ["Old questions", `${health.oldQuestions} old`],
              ].map(([label, value]) => (
                <div key={label} className="insights-health-cell">
                  <span>{label}</span>
                  <strong>{value}</strong>
                </div>
              ))}
            </div>
          </section>
          <section className="insights-card" aria-label="Local content signals">
            <div className="insights-card-heading">
              <h3>Local signals</h3>
              <button
                type="button"
                className="secondary-button"
                aria-pressed={showLocalSignals}
                onClick={onToggleLocalSignals}
              >
                {showLocalSignals ? "Hide local signals" : "Reveal local signals"}
              </button>
            </div>
          </section>
        </div>
      </div>
      {showLocalSignals ? (
        <section className="insights-revealed" aria-label="Revealed local signals">
          {insights.keywordChips.length === 0 ? (
            <p className="system-note">No repeated keywords yet.</p>
          ) : (
            <ul className="insights-keywords" aria-label="Local keywords">
              {insights.keywordChips.map((chip) => (
                <li
                  key={chip.term}
                  className="insights-keyword"
                  dir="auto"
                  title={`${chip.term}: ${groupDigits(chip.count)}`}
                >
                  {chip.term}
                </li>
              ))}
            </ul>
          )}
          {insights.sampleCaptures.length === 0 ? (
            <p className="system-note">No active captures in this range.</p>
          ) : (
            <ul className="insights-samples" aria-label="Sample captures">
              {insights.sampleCaptures.slice(0, 2).map((sample) => (
                <li key={sample.id} className="insights-sample">
                  <span className="insights-sample-body" dir="auto">
                    {sample.body}
                  </span>
                  <span className="insights-sample-line">
                    {sample.spaceName} · {queueLabel(sample.queueId)} · {formatShortDate(sample.createdAt)}
                  </span>
                </li>
              ))}
            </ul>
          )}
        </section>
      ) : null}
    </section>
  );
}
