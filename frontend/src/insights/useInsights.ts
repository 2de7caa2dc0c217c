import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { flushSync } from "react-dom";
import type { Api } from "../bridge/api";
import type { Runtime } from "../bridge/runtime";
import { useLatest } from "../lib/useLatest";
import { zeroCounts, type QueueCounts } from "../workbench/workbenchState";
import {
  computeInsights,
  emptyInsightsSummary,
  insightsListCounts,
  type CaptureInsights,
  type InsightsRange,
} from "./computeInsights";

export interface InsightsInput {
  api: Pick<Api, "getInsights" | "listSpaces">;
  shown: boolean;
  activeSpaces: readonly Space[];
  replaceSpaces: (spaces: Space[]) => void;
  setStatus: (text: string) => void;
  timers: Runtime["timers"];
}

export interface InsightsState {
  insights: CaptureInsights;
  insightsCounts: QueueCounts | null;
  loading: boolean;
  range: InsightsRange;
  showLocalSignals: boolean;
  setRange: (range: InsightsRange) => void;
  handleToggleInsightsLocalSignals: () => void;
  refreshInsights: (onShown?: () => void) => Promise<void>;
  // Reads the aggregate, then calls `show` in the commit that shows it, or
  // with the spinner when the read runs long.
  openInsights: (show: () => void) => void;
}

const spinnerAfterMs = 150;

function listOf<T>(value: unknown): T[] {
  if (!Array.isArray(value)) throw new Error("Insights unavailable");
  return value as T[];
}

function summaryOf(value: unknown): InsightsSummaryAnswer {
  const summary = value as Partial<InsightsSummaryAnswer> | null;
  if (!summary || !Array.isArray(summary.groups) || !summary.recent || !summary.all) {
    throw new Error("Insights unavailable");
  }
  return summary as InsightsSummaryAnswer;
}

interface Loaded {
  summary: InsightsSummaryAnswer;
  // The time the summary was read at; its ages count from it.
  at: number;
}

// Loads the store's aggregate of every Space and recomputes on each input
// change; while the view is shown the one-minute clock reads it again, as
// the ages of the open captures move on.
export function useInsights(input: InsightsInput): InsightsState {
  const latest = useLatest(input);
  const [loaded, setLoaded] = useState<Loaded>(() => ({ summary: emptyInsightsSummary, at: Date.now() }));
  const [insightsCounts, setInsightsCounts] = useState<QueueCounts | null>(null);
  const [loading, setLoading] = useState(input.shown);
  const [range, setRange] = useState<InsightsRange>("30d");
  const [showLocalSignals, setShowLocalSignals] = useState(false);
  // Set by an opening, whose read the shown view need not start again.
  const opened = useRef(false);
  // The spinner belongs to the render that shows the view: set from the
  // effect's load, it would cost the whole workbench a second render and
  // commit before the view's first frame.
  const [wasShown, setWasShown] = useState(input.shown);
  if (wasShown !== input.shown) {
    setWasShown(input.shown);
    if (input.shown && !opened.current) setLoading(true);
  }

  const refreshInsights = useCallback(
    async (onShown?: () => void) => {
      const { api } = latest.current;
      // Hidden, the spinner would only cost the workbench a render.
      if (latest.current.shown) setLoading(true);
      const at = Date.now();
      let answers: [InsightsSummaryAnswer, Space[]];
      try {
        answers = await Promise.all([api.getInsights(at).then(summaryOf), api.listSpaces(true).then(listOf<Space>)]);
      } catch {
        latest.current.setStatus("Insights unavailable");
        flushSync(() => {
          setLoading(false);
          onShown?.();
        });
        return;
      }
      const [summary, spaces] = answers;
      // Rendered at once rather than in a later task: an answer that comes
      // before the next frame then shares it with the opening render, instead
      // of costing the view a second layout and paint.
      flushSync(() => {
        latest.current.replaceSpaces(spaces);
        setLoaded({ summary, at });
        setInsightsCounts({ ...zeroCounts, ...insightsListCounts(summary) });
        setLoading(false);
        onShown?.();
      });
    },
    [latest],
  );

  const openInsights = useCallback(
    (show: () => void) => {
      if (latest.current.shown) {
        show();
        void refreshInsights();
        return;
      }
      opened.current = true;
      // A frame of the view with its spinner costs as much to paint as the
      // one with its figures: it shows only when the read runs long.
      let shownEarly = false;
      const { timers } = latest.current;
      const late = timers.setTimeout(() => {
        shownEarly = true;
        flushSync(() => {
          setLoading(true);
          show();
        });
      }, spinnerAfterMs);
      void refreshInsights(() => {
        timers.clearTimeout(late);
        if (!shownEarly) show();
      });
    },
    [latest, refreshInsights],
  );

  useEffect(() => {
    if (!input.shown) return undefined;
    if (opened.current) opened.current = false;
    else void refreshInsights();
    const timers = latest.current.timers;
    const id = timers.setInterval(() => void refreshInsights(), 60_000);
    return () => timers.clearInterval(id);
  }, [input.shown, refreshInsights, latest]);

  const insights = useMemo(
    () => computeInsights(loaded.summary, loaded.at, range, input.activeSpaces),
    [loaded, range, input.activeSpaces],
  );
  const handleToggleInsightsLocalSignals = useCallback(() => setShowLocalSignals((shown) => !shown), []);

  return {
    insights,
    insightsCounts,
    loading,
    range,
    showLocalSignals,
    setRange,
    handleToggleInsightsLocalSignals,
    refreshInsights,
    openInsights,
  };
}
