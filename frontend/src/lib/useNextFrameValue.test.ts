import { act, renderHook } from "@testing-library/react";
import { expect, it } from "vitest";
import { useNextFrameValue, type FrameScheduler } from "./useNextFrameValue";

function fakeFrames() {
  const pending = new Map<number, FrameRequestCallback>();
  let next = 0;
  const frames: FrameScheduler = {
    requestAnimationFrame: (callback) => {
      pending.set(++next, callback);
      return next;
    },
    cancelAnimationFrame: (handle) => void pending.delete(handle),
  };
  const frame = () =>
    act(() => {
      const due = [...pending.values()];
      pending.clear();
      due.forEach((run) => run(0));
    });
  return { frames, pending, frame };
}

it("shows a new value from the next frame on, and only the newest of several", () => {
  const clock = fakeFrames();
  const { result, rerender } = renderHook(({ text }) => useNextFrameValue(text, clock.frames), {
    initialProps: { text: "Ready" },
  });
  expect(result.current).toBe("Ready");
  expect(clock.pending.size).toBe(0);

  // The commit that brings it still shows the old value.
  rerender({ text: "Starred capture" });
  expect(result.current).toBe("Ready");
  rerender({ text: "Updated capture" });
  expect(clock.pending.size).toBe(1);
  clock.frame();
  expect(result.current).toBe("Updated capture");
  expect(clock.pending.size).toBe(0);

  // A value that comes back before its frame asks for nothing.
  rerender({ text: "Deleted and moved on" });
  rerender({ text: "Updated capture" });
  expect(clock.pending.size).toBe(0);
  expect(result.current).toBe("Updated capture");
});

it("asks for no frame once unmounted", () => {
  const clock = fakeFrames();
  const { rerender, unmount } = renderHook(({ text }) => useNextFrameValue(text, clock.frames), {
    initialProps: { text: "Ready" },
  });
  rerender({ text: "Moved to Work" });
  unmount();
  expect(clock.pending.size).toBe(0);
});
