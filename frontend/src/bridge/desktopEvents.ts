import { useCallback, useEffect } from "react";
import { hostListen, isDesktopHost } from "../host";
import { useLatest } from "../lib/useLatest";
import { isSyncStatus } from "../settings/settingsModels";
import type { ItemView } from "./commands";
import { logRenderer } from "./rendererLog";

export const itemsChangedEvent = "quenvale://items-changed";
export const syncStatusChangedEvent = "quenvale://sync-status-changed";
// Asks for Settings at one panel (`{panel: "backups"}`): the damaged store's bar sends it.
export const openSettingsEvent = "quenvale://open-settings";

export interface DesktopEvent<T = unknown> {
  event: string;
  payload: T;
}

export type DesktopEventHandler = (event: DesktopEvent) => void;

export interface DesktopEvents {
  listen(eventName: string, handler: DesktopEventHandler): Promise<() => void>;
}

export const desktopEvents: DesktopEvents = {
  // The host is looked up on each call, so a missing host rejects here
  // instead of failing when the module loads.
  listen: async (eventName, handler) => hostListen(eventName, (payload) => handler({ event: eventName, payload })),
};

// The workbench's own source when given, else the host's, else none.
export function chooseDesktopEvents(given?: DesktopEvents | null): DesktopEvents | null {
  if (given) return given;
  return isDesktopHost() ? desktopEvents : null;
}

function endQuietly(unlisten: () => void): void {
  try {
    unlisten();
  } catch {
    // the host already dropped the subscription
  }
}

function useSubscription(
  source: DesktopEvents | null | undefined,
  eventName: string,
  handler: DesktopEventHandler | undefined,
  onUnavailable: (() => void) | undefined,
): void {
  useEffect(() => {
    if (!source || !handler) return undefined;
    let mounted = true;
    let unlisten: (() => void) | null = null;
    let pending: Promise<() => void>;
    try {
      pending = source.listen(eventName, handler);
    } catch (error) {
      pending = Promise.reject(error);
    }
    pending.then(
      (stop) => {
        if (mounted) unlisten = stop;
        else endQuietly(stop);
      },
      () => {
        if (mounted) onUnavailable?.();
      },
    );
    return () => {
      mounted = false;
      if (unlisten) endQuietly(unlisten);
    };
  }, [source, eventName, handler, onUnavailable]);
}

export interface UseDesktopEventsProps {
  desktopEvents?: DesktopEvents | null;
  onItemsChanged?: (event: DesktopEvent) => void;
  onListenerUnavailable?: () => void;
  onSyncStatusChanged?: (event: DesktopEvent) => void;
}

export function useDesktopEvents({
  desktopEvents: source,
  onItemsChanged,
  onListenerUnavailable,
  onSyncStatusChanged,
}: UseDesktopEventsProps): void {
  const itemsHandler = useCallback<DesktopEventHandler>((event) => onItemsChanged?.(event), [onItemsChanged]);
  useSubscription(source, syncStatusChangedEvent, onSyncStatusChanged, onListenerUnavailable);
  useSubscription(source, itemsChangedEvent, onItemsChanged ? itemsHandler : undefined, onListenerUnavailable);
}

// A value, or a promise of one.
type Step = unknown;

export interface DesktopEventRefreshProps {
  activeDesktopEvents: DesktopEvents | null | undefined;
  activeDestination: string;
  currentItem: { id: string } | null | undefined;
  editingItemId: string | null | undefined;
  refresh: (view: ItemView, keepItemId: string | null) => Step;
  refreshInsights: () => Step;
  refreshSearchResults: (query: string, spaceId: string | null, spaceTypeId: string | null) => Step;
  refreshSpaces: () => Step;
  refreshSyncStatus: () => Step;
  searchQuery: string;
  selectedSpaceId: string | null;
  selectedSpaceTypeId: string | null;
  selectedView: ItemView;
  setStatus: (text: string) => void;
  setSyncStatus: (status: SyncStatus) => void;
  // Decides on an items-changed payload: `reload` runs the full refresh, `echo`
  // only what the page's own answer did not already show (search results).
  gateItemsChanged?: (payload: unknown, reload: () => void, echo: () => void) => void;
}

export const listenerUnavailableText = "Desktop event listener unavailable";

function itemToKeep(props: DesktopEventRefreshProps): string | null {
  return props.editingItemId ?? props.currentItem?.id ?? null;
}

// Each step reads the props of the moment it starts, so a step after an
// awaited one sees what changed in between.
export function useDesktopEventRefresh(props: DesktopEventRefreshProps): void {
  const latest = useLatest(props);

  const onSyncStatusChanged = useCallback(
    (event: DesktopEvent) => {
      const now = latest.current;
      const status = event.payload;
      // The host's message is outside input: a malformed one must not reach the status line.
      if (!isSyncStatus(status)) {
        void logRenderer("warn", "malformed sync status event dropped", { event: event.event });
        return;
      }
      const showsInsights = now.activeDestination === "insights";
      now.setSyncStatus(status);
      now.setStatus(status.message);
      void (async () => {
        await latest.current.refreshSpaces();
        const later = latest.current;
        await later.refresh(later.selectedView, itemToKeep(later));
      })();
      if (showsInsights) void now.refreshInsights();
    },
    [latest],
  );

  const onItemsChanged = useCallback(
    (event?: DesktopEvent) => {
      const refreshSearch = async () => {
        const now = latest.current;
        if (now.searchQuery !== "") {
          await now.refreshSearchResults(now.searchQuery, now.selectedSpaceId, now.selectedSpaceTypeId);
        }
      };
      const reload = () => {
        const now = latest.current;
        const showsInsights = now.activeDestination === "insights";
        void (async () => {
          await latest.current.refreshSpaces();
          const afterSpaces = latest.current;
          await afterSpaces.refresh(afterSpaces.selectedView, itemToKeep(afterSpaces));
          await refreshSearch();
        })();
        if (showsInsights) void now.refreshInsights();
        void now.refreshSyncStatus();
      };
      const gate = latest.current.gateItemsChanged;
      if (gate) gate(event?.payload, reload, () => void refreshSearch());
      else reload();
    },
    [latest],
  );

  const onListenerUnavailable = useCallback(() => {
    latest.current.setStatus(listenerUnavailableText);
  }, [latest]);

  useDesktopEvents({
    desktopEvents: props.activeDesktopEvents,
    onItemsChanged,
    onListenerUnavailable,
    onSyncStatusChanged,
  });
}

function panelOf(payload: unknown): string | null {
  if (typeof payload !== "object" || payload === null) return null;
  const panel = (payload as { panel?: unknown }).panel;
  return typeof panel === "string" && panel !== "" ? panel : null;
}

// Calls `onOpen` with the panel each open-settings event names.
export function useOpenSettingsEvent(
  source: DesktopEvents | null | undefined,
  onOpen: ((panel: string) => void) | undefined,
): void {
  const latest = useLatest(onOpen);
  const handler = useCallback<DesktopEventHandler>(
    (event) => {
      const panel = panelOf(event.payload);
      if (panel === null) {
        void logRenderer("warn", "malformed open-settings event dropped", { event: event.event });
        return;
      }
      latest.current?.(panel);
    },
    [latest],
  );
  useSubscription(source, openSettingsEvent, onOpen ? handler : undefined, undefined);
}
