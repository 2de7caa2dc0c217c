import { useCallback, useEffect, useRef } from "react";
import type { ItemView } from "../bridge/commands";
import { keepLatestItem, type KeepItem } from "./useViewsData";

export interface WorkbenchLoading {
  // The next load keeps this item (an opened search result).
  keepOnNextLoad: (itemId: string) => void;
  // Switches to a queue in one commit: its list is read first, then shown with
  // the selection. A frame of the selection alone, before the list, costs as
  // much to paint as the frame with it.
  selectQueueLoaded: (queueId: ItemView, select: () => void) => void;
  // As selectQueueLoaded for another destination: `open` reads its data and
  // calls back in the commit that shows it. A later switch wins over both.
  selectLoaded: (destination: string, open: (show: () => void) => void, select: () => void) => void;
}

export interface WorkbenchLoadingInput {
  selectedView: ItemView;
  selectedSpaceId: string | null;
  selectedSpaceTypeId: string | null;
  requestLoad: (view: ItemView, keep: KeepItem, viewOnly?: boolean, onShown?: () => void) => Promise<void>;
  refreshShortcutStatus: () => unknown;
  loadAppVersion: () => unknown;
  refreshSpaces: () => unknown;
  refreshSyncStatus: () => unknown;
}

// The workbench's loads: at start, in command order, the shortcut status,
// the version, the view, the Space catalog and the sync status (the loaders
// keep their identity, so these run once); then the view again whenever it
// or a filter changes, keeping the item noted for that load.
export function useWorkbenchLoading(input: WorkbenchLoadingInput): WorkbenchLoading {
  const { selectedView, selectedSpaceId, selectedSpaceTypeId, requestLoad } = input;
  const { refreshShortcutStatus, loadAppVersion, refreshSpaces, refreshSyncStatus } = input;
  const keepOnNextLoad = useRef<string | null>(null);
  // The view and filters a switch has just shown loaded, which the effect below need not load again.
  const loadedFor = useRef<string | null>(null);
  const wanted = useRef<string | null>(null);
  const filters = useRef({ selectedView, selectedSpaceId, selectedSpaceTypeId });
  filters.current = { selectedView, selectedSpaceId, selectedSpaceTypeId };
  useEffect(() => {
    void refreshShortcutStatus();
    void loadAppVersion();
  }, [refreshShortcutStatus, loadAppVersion]);
  useEffect(() => {
    const keep = keepOnNextLoad.current;
    keepOnNextLoad.current = null;
    const loaded = loadedFor.current;
    loadedFor.current = null;
    if (keep === null && loaded === filterKey(selectedView, selectedSpaceId, selectedSpaceTypeId)) return;
    // A failed load was logged by the facade and leaves the previous lists.
    // Under an unchanged filter only the new view is listed; the counts stand.
    requestLoad(selectedView, keep, true).catch(() => undefined);
  }, [selectedView, selectedSpaceId, selectedSpaceTypeId, requestLoad]);
  useEffect(() => {
    void refreshSpaces();
    void refreshSyncStatus();
  }, [refreshSpaces, refreshSyncStatus]);
  const keep = useCallback((itemId: string) => {
    keepOnNextLoad.current = itemId;
  }, []);
  const selectQueueLoaded = useCallback(
    (queueId: ItemView, select: () => void) => {
      wanted.current = queueId;
      // A later press wins; its own load comes after this one.
      const show = () => {
        if (wanted.current !== queueId) return;
        const now = filters.current;
        if (now.selectedView !== queueId) {
          loadedFor.current = filterKey(queueId, now.selectedSpaceId, now.selectedSpaceTypeId);
        }
        select();
      };
      // The view shown already (back from Insights) keeps its current item.
      const keep = queueId === filters.current.selectedView ? keepLatestItem : null;
      // A failed read still switches; the switch then loads as it would have.
      requestLoad(queueId, keep, true, show).catch(() => {
        if (wanted.current === queueId) select();
      });
    },
    [requestLoad],
  );
  const selectLoaded = useCallback((destination: string, open: (show: () => void) => void, select: () => void) => {
    wanted.current = destination;
    open(() => {
      if (wanted.current === destination) select();
    });
  }, []);
  return { keepOnNextLoad: keep, selectQueueLoaded, selectLoaded };
}

function filterKey(view: ItemView, spaceId: string | null, spaceTypeId: string | null): string {
  return JSON.stringify([view, spaceId, spaceTypeId]);
}
