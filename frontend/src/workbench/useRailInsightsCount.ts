import { useEffect, useState } from "react";
import type { QueueCounts } from "./workbenchState";

// The rail's Insights count (Inbox, Questions and Trash of every Space)
// follows whichever answered last: a view load or an Insights load.
export function useRailInsightsCount(fromViews: QueueCounts, fromInsights: QueueCounts | null): number {
  const [insightsAnswer, setInsightsAnswer] = useState<QueueCounts | null>(null);
  useEffect(() => setInsightsAnswer(null), [fromViews]);
  useEffect(() => setInsightsAnswer(fromInsights), [fromInsights]);
  const counts = insightsAnswer ?? fromViews;
  return counts.inbox + counts.questions + counts.trash;
}
