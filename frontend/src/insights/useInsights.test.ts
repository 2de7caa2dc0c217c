import { renderHook } from "@testing-library/react";
import { useLayoutEffect } from "react";
import { expect, it, vi } from "vitest";
import type { InsightsInput } from "./useInsights";
import { emptyInsightsSummary } from "./computeInsights";
import { useInsights } from "./useInsights";

const microtasks = async () => {
  for (let turn = 0; turn < 10; turn += 1) await Promise.resolve();
};

const group = {
  day: new Date().toISOString().slice(0, 10),
  spaceId: "space_a",
  spaceName: "Alpha",
  queueId: "inbox",
  deleted: false,
  count: 3,
  earliestCreatedAt: new Date().toISOString(),
};

it("shows the spinner in the render that shows the view, and the answer in the same task it comes in", async () => {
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
    timers: {
      setTimeout: () => 1,
      clearTimeout: () => undefined,
      setInterval: () => 1,
      clearInterval: () => undefined,
    },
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
  // Outside act, as in the page: an answer before the next frame must be
  // rendered without waiting for a later task.
  const actScope = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
  actScope.IS_REACT_ACT_ENVIRONMENT = false;
  try {
    answer({ ...emptyInsightsSummary, groups: [group] });
    await microtasks();
    expect(result.current.loading).toBe(false);
    expect(result.current.insights.totals.captured).toBe(3);
  } finally {
    actScope.IS_REACT_ACT_ENVIRONMENT = true;
  }
});

it("opens in one commit with its figures when they come soon, and with the spinner when they are late", async () => {
  const answers: Array<(value: unknown) => void> = [];
  const api = {
    getInsights: vi.fn(() => new Promise((resolve) => answers.push(resolve))),
    listSpaces: vi.fn(async () => []),
  };
  const late: Array<() => void> = [];
  const timers = {
    setTimeout: (run: () => void) => late.push(run),
    clearTimeout: (id: number) => (late[id - 1] = () => undefined),
    setInterval: () => 1,
    clearInterval: () => undefined,
  };
  // The view is shown by the opening's callback, as the workbench does.
  let shown = false;
  const seen: Array<{ loading: boolean; captured: number }> = [];
  const { result, rerender } = renderHook(() => {
    const state = useInsights({
      api: api as unknown as InsightsInput["api"],
      shown,
      activeSpaces: [],
      replaceSpaces: () => undefined,
      setStatus: () => undefined,
      timers,
    });
    useLayoutEffect(() => {
      if (shown) seen.push({ loading: state.loading, captured: state.insights.totals.captured });
    });
    return state;
  });
  const open = () =>
    result.current.openInsights(() => {
      shown = true;
      rerender();
    });
  const actScope = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
  actScope.IS_REACT_ACT_ENVIRONMENT = false;
  try {
    open();
    expect(seen).toEqual([]);
    answers[0]({ ...emptyInsightsSummary, groups: [group] });
    await microtasks();
    expect(seen).toEqual([{ loading: false, captured: 3 }]);
    // The view's own effect does not read it again.
    expect(api.getInsights).toHaveBeenCalledTimes(1);

    shown = false;
    rerender();
    seen.length = 0;
    open();
    late.at(-1)!();
    expect(seen).toEqual([{ loading: true, captured: 3 }]);
    answers[1]({ ...emptyInsightsSummary, groups: [group, { ...group, spaceId: "space_b", count: 2 }] });
    await microtasks();
    expect(seen.at(-1)).toEqual({ loading: false, captured: 5 });
    expect(api.getInsights).toHaveBeenCalledTimes(2);
  } finally {
    actScope.IS_REACT_ACT_ENVIRONMENT = true;
  }
});
