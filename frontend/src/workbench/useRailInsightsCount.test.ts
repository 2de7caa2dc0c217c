import { renderHook } from "@testing-library/react";
import { expect, it } from "vitest";
import { useRailInsightsCount } from "./useRailInsightsCount";
import type { QueueCounts } from "./workbenchState";

const counts = (inbox: number, questions: number, trash: number): QueueCounts => ({
  inbox,
  questions,
  starred: 9,
  trash,
});

it("counts Inbox, Questions and Trash of whichever load answered last", () => {
  const views = counts(3, 1, 1);
  const { result, rerender } = renderHook(
    ({ fromViews, fromInsights }: { fromViews: QueueCounts; fromInsights: QueueCounts | null }) =>
      useRailInsightsCount(fromViews, fromInsights),
    { initialProps: { fromViews: views, fromInsights: null as QueueCounts | null } },
  );
  expect(result.current).toBe(5);
  const insights = counts(4, 1, 1);
  rerender({ fromViews: views, fromInsights: insights });
  expect(result.current).toBe(6);
  rerender({ fromViews: counts(2, 1, 1), fromInsights: insights });
  expect(result.current).toBe(4);
});
