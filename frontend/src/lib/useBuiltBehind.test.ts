import { act, renderHook } from "@testing-library/react";
import { expect, it, vi } from "vitest";
import { builtBehindQuietMs, useBuiltBehind } from "./useBuiltBehind";

function fakeTimers() {
  const pending = new Map<number, () => void>();
  let next = 0;
  return {
    pending,
    fire: () => act(() => [...pending.values()].forEach((run) => run())),
    timers: {
      setTimeout: vi.fn((run: () => void, ms?: number) => {
        expect(ms).toBe(builtBehindQuietMs);
        pending.set(++next, run);
        return next;
      }),
      clearTimeout: vi.fn((id: number | undefined) => void pending.delete(id ?? -1)),
      setInterval: () => 0,
      clearInterval: () => undefined,
    },
  };
}

it("builds the view once the window is left alone, each key or press putting it off", () => {
  const quiet = fakeTimers();
  const target = new EventTarget();
  const { result } = renderHook(() => useBuiltBehind(false, quiet.timers, target));
  expect(result.current).toBe(false);
  target.dispatchEvent(new Event("pointerdown"));
  target.dispatchEvent(new Event("keydown"));
  // Only the wait from the last input is left.
  expect([...quiet.pending.keys()]).toEqual([3]);
  quiet.fire();
  expect(result.current).toBe(true);
  // Built, it no longer listens.
  target.dispatchEvent(new Event("keydown"));
  expect(quiet.pending.size).toBe(0);
});

it("builds the view at once when it is shown first, and keeps it when it is left", () => {
  const quiet = fakeTimers();
  const target = new EventTarget();
  const { result, rerender } = renderHook(({ shown }) => useBuiltBehind(shown, quiet.timers, target), {
    initialProps: { shown: false },
  });
  rerender({ shown: true });
  expect(result.current).toBe(true);
  rerender({ shown: false });
  expect(result.current).toBe(true);
  expect(quiet.pending.size).toBe(0);
});
