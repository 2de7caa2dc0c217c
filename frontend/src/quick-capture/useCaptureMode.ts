import { useCallback, useEffect, useMemo, useState } from "react";
import type { Api } from "../bridge/api";
import { defaultCaptureMode, sessionCaptureModes, usableCaptureMode } from "./pendingAttachments";

// The screenshot mode chosen, and the modes this session can take: the host
// says why it cannot take a screenshot (a Wayland session), else null. A mode
// chosen is remembered as the default; the stored default is taken on load.
export function useCaptureMode(api: Api, remember: (mode: CaptureMode) => unknown) {
  const [mode, setMode] = useState<CaptureMode>(defaultCaptureMode);
  const [screenUnavailable, setScreenUnavailable] = useState<string | null>(null);

  useEffect(() => {
    let current = true;
    api
      .getCaptureSupport()
      .then((support) => {
        if (current) setScreenUnavailable(support.screenUnavailable);
      })
      .catch(() => undefined);
    return () => {
      current = false;
    };
  }, [api]);

  const modes = useMemo(() => sessionCaptureModes(screenUnavailable), [screenUnavailable]);
  const choose = (chosen: CaptureMode) => {
    setMode(chosen);
    void remember(chosen);
  };
  const takeStored = useCallback((stored: CaptureMode) => setMode(usableCaptureMode(stored)), []);
  return { mode, modes, screenUnavailable, choose, takeStored };
}

export type CaptureModes = ReturnType<typeof useCaptureMode>;
