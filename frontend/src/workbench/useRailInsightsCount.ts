import { useState } from "react";
import type { QueueCounts } from "./workbenchState";

// The rail's Insights count (Inbox, Questions and Trash of every Space)
// follows whichever answered last: a view load or an Insights load. Decided
// while rendering, so a new answer costs no second render of the workbench.
export function useRailInsightsCount(fromViews: QueueCounts, fromInsights: QueueCounts | null): number {
  const [seen, setSeen] = useState({ fromViews, fromInsights, insightsLast: fromInsights !== null });
  let { insightsLast } = seen;
  if (seen.fromViews !== fromViews || seen.fromInsights !== fromInsights) {
    // Both new at once: the Insights answer came last.
    insightsLast = seen.fromInsights !== fromInsights ? fromInsights !== null : false;
    setSeen({ fromViews, fromInsights, insightsLast });
  }
  const counts = insightsLast && fromInsights ? fromInsights : fromViews;
  return counts.inbox + counts.questions + counts.trash;
}
