import { lazy, Suspense, useEffect, useLayoutEffect, useState } from "react";
import type { Api } from "../bridge/api";
import type { EarlyKeys } from "../quick-capture/earlyKeys";
import { Workbench } from "../workbench/Workbench";
import { currentSurface } from "./surface";
import type { WindowApi } from "./windowApi";

// Each window shows one surface for its life, so the main window need not
// parse and compile the quick-capture surface before its first paint.
const QuickCaptureSurface = lazy(() =>
  import("../quick-capture/QuickCaptureSurface").then((module) => ({ default: module.QuickCaptureSurface })),
);

export interface SurfaceRouterProps {
  api: Api;
  windowApi: WindowApi;
  // Keys the quick-capture window held before its surface mounted.
  earlyKeys?: EarlyKeys;
}

export function SurfaceRouter({ api, windowApi, earlyKeys }: SurfaceRouterProps) {
  const [surface, setSurface] = useState(() => currentSurface());

  useLayoutEffect(() => {
    document.body.dataset.surface = surface;
  }, [surface]);

  useEffect(() => {
    const onHashChange = () => setSurface(currentSurface());
    window.addEventListener("hashchange", onHashChange);
    return () => window.removeEventListener("hashchange", onHashChange);
  }, []);

  // Keyed by surface so a switch starts the new surface with fresh state.
  return surface === "quick-capture" ? (
    <Suspense key="quick-capture" fallback={null}>
      <QuickCaptureSurface api={api} windowApi={windowApi} earlyKeys={earlyKeys} />
    </Suspense>
  ) : (
    <Workbench
      key="workbench"
      api={api}
      windowApi={windowApi}
      initialDestination={undefined}
      initialUpdateState={undefined}
    />
  );
}
