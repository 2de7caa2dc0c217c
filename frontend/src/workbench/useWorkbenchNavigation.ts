import { useCallback, useState, type Dispatch } from "react";
import type { ItemView } from "../bridge/commands";
import { useOpenSettingsEvent, type DesktopEvents } from "../bridge/desktopEvents";
import type { WindowApi } from "../app/windowApi";
import type { SetStatus } from "../app/messages";
import type { WorkbenchLoading } from "./useWorkbenchLoading";
import type { WorkbenchAction } from "./workbenchState";

export interface WorkbenchNavigationInput {
  dispatch: Dispatch<WorkbenchAction>;
  loading: Pick<WorkbenchLoading, "selectQueueLoaded" | "selectLoaded">;
  openInsights: (show: () => void) => void;
  desktopEvents: DesktopEvents | null;
  windowApi: WindowApi;
  setStatus: SetStatus;
}

// Moving between the workbench's destinations: a queue, Insights, Settings
// (also at the program's request, at one of its panels) and Quick Capture.
export function useWorkbenchNavigation({
  dispatch,
  loading,
  openInsights,
  desktopEvents,
  windowApi,
  setStatus,
}: WorkbenchNavigationInput) {
  const { selectQueueLoaded, selectLoaded } = loading;
  const selectQueue = (queueId: ItemView) =>
    selectQueueLoaded(queueId, () => dispatch({ type: "selectQueue", queueId }));
  const selectInsights = () => selectLoaded("insights", openInsights, () => dispatch({ type: "selectInsights" }));
  const openSettings = () =>
    selectLoaded(
      "settings",
      (show) => show(),
      () => dispatch({ type: "openSettings" }),
    );
  const showQuickCapture = () => {
    windowApi.showQuickCapture().then(
      () => setStatus("Quick Capture ready"),
      () => undefined,
    );
  };
  // The Settings panel the program asked to show, until it has been shown.
  const [settingsPanel, setSettingsPanel] = useState<string | null>(null);
  const clearSettingsPanel = useCallback(() => setSettingsPanel(null), []);
  useOpenSettingsEvent(desktopEvents, (panel) => {
    openSettings();
    setSettingsPanel(panel);
  });
  return { selectQueue, selectInsights, openSettings, showQuickCapture, settingsPanel, clearSettingsPanel };
}
