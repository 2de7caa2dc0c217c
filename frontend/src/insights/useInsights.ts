import { useCallback, useEffect, useMemo, useState } from "react";
import type { Api } from "../bridge/api";
import type { Runtime } from "../bridge/runtime";
import { useLatest } from "../lib/useLatest";
import { zeroCounts, type QueueCounts } from "../workbench/workbenchState";
import { computeInsights, type CaptureInsights, type InsightsRange } from "./computeInsights";

export interface InsightsInput {
  api: Pick<Api, "listItems" | "listSpaces">;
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
  refreshInsights: () => Promise<void>;
}

function listOf<T>(value: unknown): T[] {
  if (!Array.isArray(value)) throw new Error("Insights unavailable");
  return value as T[];
}

// Loads the three lists of every Space and recomputes on each input change
// and on the one-minute clock while the view is shown.
export function useInsights(input: InsightsInput): InsightsState {
  const latest = useLatest(input);
  const [items, setItems] = useState<ConsumableItem[]>([]);
  const [insightsCounts, setInsightsCounts] = useState<QueueCounts | null>(null);
  const [loading, setLoading] = useState(false);
  const [range, setRange] = useState<InsightsRange>("30d");
  const [showLocalSignals, setShowLocalSignals] = useState(false);
  const [now, setNow] = useState(() => Date.now());

  const refreshInsights = useCallback(async () => {
    const { api } = latest.current;
    setLoading(true);
    try {
      const [inbox, questions, trash, spaces] = await Promise.all([
        api.listItems("inbox", null).then(listOf<ConsumableItem>),
        api.listItems("questions", null).then(listOf<ConsumableItem>),
        api.listItems("trash", null).then(listOf<ConsumableItem>),
        api.listSpaces(true).then(listOf<Space>),
      ]);
      latest.current.replaceSpaces(spaces);
      setItems([...inbox, ...questions, ...trash]);
      setInsightsCounts({ ...zeroCounts, inbox: inbox.length, questions: questions.length, trash: trash.length });
    } catch {
      latest.current.setStatus("Insights unavailable");
    } finally {
      setLoading(false);
    }
  }, [latest]);

  useEffect(() => {
    if (!input.shown) return undefined;
    void refreshInsights();
    setNow(Date.now());
    const timers = latest.current.timers;
    const id = timers.setInterval(() => setNow(Date.now()), 60_000);
    return () => timers.clearInterval(id);
  }, [input.shown, refreshInsights, latest]);

  const insights = useMemo(
    () => computeInsights(items, now, range, input.activeSpaces),
    [items, now, range, input.activeSpaces],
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
  };
}
