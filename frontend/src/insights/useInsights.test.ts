import { act, renderHook } from "@testing-library/react";
import { useLayoutEffect } from "react";
import { expect, it, vi } from "vitest";
import type { InsightsInput } from "./useInsights";
import { emptyInsightsSummary } from "./computeInsights";
import { useInsights } from "./useInsights";

it("shows the spinner in the render that shows the view, and drops it once the load answers", async () => {
  let answer: (value: unknown) => void = () => undefined;
  const api = {
    getInsights: vi.fn(() => new Promise((resolve) => (answer = resolve))),
    listSpaces: vi.fn(async () => []),
  };
  const input = (shown: boolean): InsightsInput => ({
    api: api as unknown as InsightsInput["api"],
    shown,
    activeSpaces: [],
    replaceSpaces: () => undefined,
    setStatus: () => undefined,
    timers: { setInterval: () => 1, clearInterval: () => undefined } as unknown as InsightsInput["timers"],
  });
  // What each committed render that shows the view gives it, in order.
  const seen: boolean[] = [];
  const { result, rerender } = renderHook(
    ({ shown }: { shown: boolean }) => {
      const state = useInsights(input(shown));
      useLayoutEffect(() => {
        if (shown) seen.push(state.loading);
      });
      return state;
    },
    { initialProps: { shown: false } },
  );
  rerender({ shown: true });
  expect(api.getInsights).toHaveBeenCalledTimes(1);
  expect(seen).toEqual([true]);
  await act(async () => answer(emptyInsightsSummary));
  expect(result.current.loading).toBe(false);
});
