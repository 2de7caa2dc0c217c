import { useCallback, useEffect, useRef } from "react";
import type { ItemView } from "../bridge/commands";
import type { KeepItem } from "./useViewsData";

export interface WorkbenchLoadingInput {
  selectedView: ItemView;
  selectedSpaceId: string | null;
  selectedSpaceTypeId: string | null;
  requestLoad: (view: ItemView, keep: KeepItem, viewOnly?: boolean) => Promise<void>;
  refreshShortcutStatus: () => unknown;
  loadAppVersion: () => unknown;
  refreshSpaces: () => unknown;
  refreshSyncStatus: () => unknown;
}

// The workbench's loads: at start, in command order, the shortcut status,
// the version, the view, the Space catalog and the sync status (the loaders
// keep their identity, so these run once); then the view again whenever it
// or a filter changes, keeping the item noted for that load.
export function useWorkbenchLoading(input: WorkbenchLoadingInput): (itemId: string) => void {
  const { selectedView, selectedSpaceId, selectedSpaceTypeId, requestLoad } = input;
  const { refreshShortcutStatus, loadAppVersion, refreshSpaces, refreshSyncStatus } = input;
  const keepOnNextLoad = useRef<string | null>(null);
  useEffect(() => {
    void refreshShortcutStatus();
    void loadAppVersion();
  }, [refreshShortcutStatus, loadAppVersion]);
  useEffect(() => {
    const keep = keepOnNextLoad.current;
    keepOnNextLoad.current = null;
    // A failed load was logged by the facade and leaves the previous lists.
    // Under an unchanged filter only the new view is listed; the counts stand.
    requestLoad(selectedView, keep, true).catch(() => undefined);
  }, [selectedView, selectedSpaceId, selectedSpaceTypeId, requestLoad]);
  useEffect(() => {
    void refreshSpaces();
    void refreshSyncStatus();
  }, [refreshSpaces, refreshSyncStatus]);
  return useCallback((itemId: string) => {
    keepOnNextLoad.current = itemId;
  }, []);
}
