import { useEffect } from "react";
import type { RuntimeTimers } from "./runtime";

// WebKit lets go of the script context that carries the page's calls into the
// host after ten seconds without one, and builds a new one for the next call:
// the first action after a pause in reading waited 10 to 25 ms for it. While
// the window is in front, a cheap call every few seconds keeps the context.
export const warmCallEveryMs = 8000;

export function useWarmHostCalls(call: () => Promise<unknown>, timers: RuntimeTimers, doc: Document = document): void {
  useEffect(() => {
    const id = timers.setInterval(() => {
      if (doc.visibilityState === "visible" && doc.hasFocus())
        Promise.resolve()
          .then(call)
          .catch(() => undefined);
    }, warmCallEveryMs);
    return () => timers.clearInterval(id);
  }, [call, timers, doc]);
}
