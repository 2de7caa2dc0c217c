import { useEffect, useLayoutEffect, useState } from "react";
import type { Api } from "../bridge/api";
import { QuickCaptureSurface } from "../quick-capture/QuickCaptureSurface";
import { Workbench } from "../workbench/Workbench";
import { currentSurface } from "./surface";
import type { WindowApi } from "./windowApi";

export interface SurfaceRouterProps {
  api: Api;
  windowApi: WindowApi;
}

export function SurfaceRouter({ api, windowApi }: SurfaceRouterProps) {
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
    <QuickCaptureSurface key="quick-capture" api={api} windowApi={windowApi} />
  ) : (
    <Workbench key="workbench" api={api} windowApi={windowApi} initialDestination={undefined} initialUpdateState={undefined} />
  );
}
