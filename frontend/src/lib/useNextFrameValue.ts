import { useLayoutEffect, useState } from "react";

export interface FrameScheduler {
  requestAnimationFrame: (callback: FrameRequestCallback) => number;
  cancelAnimationFrame: (handle: number) => void;
}

// `value`, shown from the frame after the one that paints the rest of its
// commit. The web view repaints one bounding rectangle of everything a frame
// changes, so a small change far from an action's own (the status line above
// the panels) would stretch the action's frame to the whole window; a frame of
// its own repaints only its own few pixels. Not for a part of the action's
// result (a rail count): that would only show the result a frame later.
export function useNextFrameValue<T>(value: T, frames: FrameScheduler = window): T {
  const [shown, setShown] = useState(value);
  // Asked for in the commit itself, so the callback runs as this frame starts
  // and the update it schedules renders once this frame has been painted.
  useLayoutEffect(() => {
    if (Object.is(shown, value)) return undefined;
    const handle = frames.requestAnimationFrame(() => setShown(value));
    return () => frames.cancelAnimationFrame(handle);
  }, [value, shown, frames]);
  return shown;
}
