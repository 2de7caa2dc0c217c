import { useEffect, useState } from "react";
import type { RuntimeTimers } from "../bridge/runtime";

// How long the window must be left alone (no key, press or wheel) before a
// view is built behind the one shown: the build takes the page tens of
// milliseconds, which must not land on an action.
export const builtBehindQuietMs = 1000;

const inputs = ["keydown", "pointerdown", "wheel"] as const;

// Whether a view that opens only now and then is built: once shown, or once
// the window has been quiet for a moment, so it lies laid out and unpainted
// under the queue and its first opening shows it instead of building it.
// That first build matches its fonts and lays out its text, which took an
// opening 40 to 60 ms.
export function useBuiltBehind(shown: boolean, timers: RuntimeTimers, target: EventTarget = window): boolean {
  const [built, setBuilt] = useState(shown);
  if (shown && !built) setBuilt(true);
  useEffect(() => {
    if (built) return undefined;
    const wait = () => timers.setTimeout(() => setBuilt(true), builtBehindQuietMs);
    let id = wait();
    const restart = () => {
      timers.clearTimeout(id);
      id = wait();
    };
    for (const name of inputs) target.addEventListener(name, restart, { capture: true, passive: true });
    return () => {
      timers.clearTimeout(id);
      for (const name of inputs) target.removeEventListener(name, restart, { capture: true });
    };
  }, [built, timers, target]);
  return built;
}
