import { renderHook } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";
import { useWarmHostCalls, warmCallEveryMs } from "./hostWarmth";

afterEach(() => vi.restoreAllMocks());

it("calls the host every few seconds while the window is in front, and not after it closes", async () => {
  const ticks: Array<() => void> = [];
  const timers = {
    setTimeout: () => 0,
    clearTimeout: () => undefined,
    setInterval: vi.fn((run: () => void, ms?: number) => {
      expect(ms).toBe(warmCallEveryMs);
      return ticks.push(run);
    }),
    clearInterval: vi.fn(),
  };
  const call = vi.fn(async () => "1.0.0");
  const focused = vi.spyOn(document, "hasFocus").mockReturnValue(true);
  const { unmount } = renderHook(() => useWarmHostCalls(call, timers));
  ticks[0]();
  await Promise.resolve();
  expect(call).toHaveBeenCalledTimes(1);
  // In the background it lets WebKit's context go.
  focused.mockReturnValue(false);
  ticks[0]();
  await Promise.resolve();
  expect(call).toHaveBeenCalledTimes(1);
  unmount();
  expect(timers.clearInterval).toHaveBeenCalledWith(1);
});
