import { useCallback, useEffect, useMemo, useReducer, useRef, useState, type CSSProperties } from "react";
import { createPortal } from "react-dom";
import type { DragEndEvent } from "@dnd-kit/core";
import type { Api } from "../bridge/api";
import type { ItemView } from "../bridge/commands";
import { chooseDesktopEvents, useDesktopEventRefresh, type DesktopEvents } from "../bridge/desktopEvents";
import { useFileDrop } from "../bridge/fileDrop";
import { usePasteFiles } from "../bridge/pasteFiles";
import { runtime } from "../bridge/runtime";
import { AppFrame } from "../app/AppFrame";
import { productName } from "../app/WindowChrome";
import { workbenchFrameProps } from "../app/workbenchFrameProps";
import type { WindowApi } from "../app/windowApi";
import { useFloatingController } from "../spaces/floatingPlacement";
import { SpaceFilterButton } from "../spaces/SpaceFilterButton";
import { SpaceManagementDialog } from "../spaces/SpaceManagementDialog";
import { SpacePicker } from "../spaces/SpacePicker";
import { useSpaceManagement } from "../spaces/useSpaceManagement";
import { SettingsView } from "../settings/SettingsView";
import { RailSystemAlert, SystemMenuButton } from "../settings/SystemMenu";
import { railSystemAlert, systemAttentionList } from "../settings/settingsModels";
import { useSettingsState } from "../settings/useSettingsState";
import { isDesktopHost } from "../host";
import { FeedbackDialog } from "../feedback/FeedbackDialog";
import { useFeedback } from "../feedback/useFeedback";
import { isEditableTarget, neighbourKeyStep, neighbourSpace, slotKeyIndex } from "../spaces/shortcutKeys";
import { ConsumePanel } from "./ConsumePanel";
import { ItemListPanel } from "./ItemListPanel";
import { createChangeGate } from "./localChanges";
import { useSpacePickers } from "./useSpacePickers";
import { QueueRail } from "./QueueRail";
import { InsightsView } from "../insights/InsightsView";
import { useInsights } from "../insights/useInsights";
import { useCurrentItemEditing } from "./useCurrentItemEditing";
import { useItemCommands } from "./useItemCommands";
import { useItemSearch } from "./useItemSearch";
import { useSpaceCatalog } from "./useSpaceCatalog";
import { keepLatestItem, useViewsData } from "./useViewsData";
import {
  initialWorkbenchState,
  runThenRefreshSync,
  workbenchReducer,
  type Destination,
  type QueueCounts,
} from "./workbenchState";

export interface WorkbenchProps {
  api: Api;
  windowApi: WindowApi;
  desktopEvents?: DesktopEvents | null;
  initialDestination?: Destination;
  initialUpdateState?: unknown;
  isApplePlatform?: boolean;
}

export function Workbench({
  api,
  windowApi,
  desktopEvents,
  isApplePlatform = runtime.isApplePlatform,
}: WorkbenchProps) {
  // The workbench always starts on the inbox.
  const [state, dispatch] = useReducer(workbenchReducer, "inbox", initialWorkbenchState);
  const [status, setStatus] = useState("Ready");
  const [spaceFilterPickerStyle, setSpaceFilterPickerStyle] = useState<CSSProperties>({});
  const [itemSpacePickerStyle, setItemSpacePickerStyle] = useState<CSSProperties>({});
  const spaceFilterWrapperRef = useRef<HTMLDivElement>(null);
  const spaceFilterButtonRef = useRef<HTMLButtonElement>(null);
  const {
    spaceFilterPickerOpen,
    spaceFilterSearch,
    setSpaceFilterSearch,
    itemSpacePickerOpen,
    itemSpaceSearch,
    setItemSpaceSearch,
    closeSpaceFilterPicker,
    closeSpaceFilterPickerToButton,
    closeItemSpacePicker,
    closeSpacePickers,
    toggleSpaceFilterPicker,
    toggleItemSpacePicker,
  } = useSpacePickers(spaceFilterButtonRef);
  const itemSpaceButtonRef = useRef<HTMLButtonElement>(null);
  const spaceFilterPickerPortalRef = useRef<HTMLDivElement>(null);
  const itemSpacePickerPortalRef = useRef<HTMLDivElement>(null);
  const keepOnNextLoad = useRef<string | null>(null);

  const catalog = useSpaceCatalog(api, dispatch, setStatus);
  const activeSpaces = useMemo(() => catalog.spaces.filter((space) => space.status === "active"), [catalog.spaces]);
  const insights = useInsights({
    api,
    shown: state.activeDestination === "insights",
    activeSpaces,
    replaceSpaces: catalog.replaceSpaces,
    setStatus,
    timers: runtime.timers,
  });
  const refreshInsights = insights.refreshInsights;
  const editing = useCurrentItemEditing(state.selectedView);
  const search = useItemSearch(api, state.selectedSpaceId, state.selectedSpaceTypeId, setStatus);
  const filters = useRef(state);
  filters.current = state;
  const editingRef = useRef(editing);
  editingRef.current = editing;
  const views = useViewsData({
    api,
    filters,
    spaces: catalog.latestSpaces,
    latestItemToKeep: () => editingRef.current.editingItemId ?? editingRef.current.currentItem?.id ?? null,
    setCurrentItem: editing.setCurrentItem,
  });

  const { selectedView, selectedSpaceId, selectedSpaceTypeId, activeDestination } = state;
  // The rail's Insights count follows whichever load answered last.
  const [railInsightsCounts, setRailInsightsCounts] = useState<QueueCounts | null>(null);
  useEffect(() => setRailInsightsCounts(null), [views.insightsCounts]);
  useEffect(() => setRailInsightsCounts(insights.insightsCounts), [insights.insightsCounts]);
  const requestLoad = views.requestLoad;
  // The load reads the filters when it starts.
  const refresh = useCallback(
    (view?: ItemView, keep: string | null = null) => requestLoad(view ?? selectedView, keep),
    [requestLoad, selectedView],
  );
  const settings = useSettingsState({
    api,
    setStatus,
    refreshView: () => requestLoad(filters.current.selectedView, keepLatestItem),
    refreshSpaces: catalog.refreshSpaces,
    resetAfterBackupImport: () => {
      dispatch({ type: "resetAfterBackupImport" });
      editingRef.current.resetEditing();
    },
    // The reset's own reload follows with the cleared filters; this one
    // settles the catalog and the Inbox before the success text.
    reloadAfterBackupImport: async () => {
      await catalog.refreshSpaces();
      await requestLoad("inbox", null);
    },
    runtime,
    desktopHost: isDesktopHost(),
  });
  const { refreshSyncStatus, setSyncStatus } = settings;
  const feedback = useFeedback({
    api,
    appVersion: settings.appVersion,
    syncStatus: settings.syncStatus,
    updateStatus: settings.updateStatus,
    setStatus,
    runtime,
  });
  const appName = settings.appVersion?.appName ?? productName;
  // Holds the page's own items-changed echoes while its changes are under way.
  const [changeGate] = useState(createChangeGate);
  const gateItemsChanged = changeGate.itemsChanged;
  const change = useCallback(
    <T,>(call: () => Promise<T>) => changeGate.run(() => runThenRefreshSync(call, refreshSyncStatus)),
    [changeGate, refreshSyncStatus],
  );

  const activeSpaceTypes = useMemo(
    () => catalog.spaceTypes.filter((type) => type.status === "active"),
    [catalog.spaceTypes],
  );
  const spaceManagement = useSpaceManagement({
    api,
    change,
    setStatus,
    dispatch,
    refreshSpaces: catalog.refreshSpaces,
    refreshView: () => requestLoad(selectedView, keepLatestItem),
    selectedSpaceId,
    selectedSpaceTypeId,
    spaceTypes: catalog.spaceTypes,
    capturePreferences: catalog.capturePreferences,
    setCapturePreferences: catalog.setCapturePreferences,
    closeSpaceFilterPicker,
  });
  const { setNewSpaceName } = spaceManagement;
  const handleSpaceFilterOutsidePress = useCallback(() => {
    setNewSpaceName("");
    closeSpaceFilterPicker();
  }, [setNewSpaceName, closeSpaceFilterPicker]);

  const commands = useItemCommands({
    api,
    setStatus,
    refresh,
    change,
    selectedView,
    selectedSpaceId,
    editing,
    items: views.items,
    loadMore: views.loadMore,
    loadRest: views.loadRest,
    setItems: views.setItems,
    applyItem: views.applyItemChange,
    clearSearch: search.clearSearch,
    closeItemSpacePicker,
    openSearchResultQueue: (queueId, keepId) => {
      if (keepId) keepOnNextLoad.current = keepId;
      dispatch({ type: "openSearchResult", queueId });
    },
  });

  // Start-up, in command order: shortcut status, version, view, catalog, sync. The loaders keep
  // their identity for the workbench's life, so these run once.
  const { refreshShortcutStatus, loadAppVersion } = settings;
  useEffect(() => {
    void refreshShortcutStatus();
    void loadAppVersion();
  }, [refreshShortcutStatus, loadAppVersion]);
  // The view reloads when it or a filter changes.
  useEffect(() => {
    const keep = keepOnNextLoad.current;
    keepOnNextLoad.current = null;
    // A failed load was logged by the facade and leaves the previous lists.
    // Under an unchanged filter only the new view is listed; the counts stand.
    requestLoad(selectedView, keep, true).catch(() => undefined);
  }, [selectedView, selectedSpaceId, selectedSpaceTypeId, requestLoad]);
  const { refreshSpaces } = catalog;
  useEffect(() => {
    void refreshSpaces();
    void refreshSyncStatus();
  }, [refreshSpaces, refreshSyncStatus]);

  useDesktopEventRefresh({
    activeDesktopEvents: useMemo(() => chooseDesktopEvents(desktopEvents), [desktopEvents]),
    activeDestination,
    currentItem: editing.currentItem,
    editingItemId: editing.editingItemId,
    // A load queued behind another keeps whatever is current when it starts.
    refresh: (view) => requestLoad(view, keepLatestItem),
    refreshInsights,
    refreshSearchResults: search.refreshSearchResults,
    refreshSpaces: catalog.refreshSpaces,
    refreshSyncStatus,
    searchQuery: search.searchQuery,
    selectedSpaceId,
    selectedSpaceTypeId,
    selectedView,
    setStatus,
    setSyncStatus,
    gateItemsChanged,
  });

  const activeSpacesForPicker = useMemo(
    () =>
      selectedSpaceTypeId ? activeSpaces.filter((space) => space.spaceTypeId === selectedSpaceTypeId) : activeSpaces,
    [activeSpaces, selectedSpaceTypeId],
  );
  const selectedSpace = activeSpaces.find((space) => space.id === selectedSpaceId);
  const selectedSpaceType = activeSpaceTypes.find((type) => type.id === selectedSpaceTypeId);
  const selectedSpaceLabel = selectedSpace?.name ?? "All Spaces";
  const selectedSpaceTypeLabel = selectedSpaceType?.name ?? "All Space Types";
  const filtered = selectedSpaceId !== null || selectedSpaceTypeId !== null;
  const modalOpen = spaceManagement.spaceManagementOpen || feedback.feedbackOpen;
  const sortableEnabled =
    !modalOpen &&
    !spaceFilterPickerOpen &&
    selectedSpaceTypeId === null &&
    selectedView !== "trash" &&
    selectedView !== "starred" &&
    views.items.length > 1 &&
    !search.searchActive;

  // Space shortcut keys.
  const keyState = useRef({
    activeSpaces,
    catalog,
    selectedSpaceId,
    spaceFilterPickerOpen,
    itemSpacePickerOpen,
    modalOpen,
  });
  keyState.current = { activeSpaces, catalog, selectedSpaceId, spaceFilterPickerOpen, itemSpacePickerOpen, modalOpen };
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      const now = keyState.current;
      if (now.spaceFilterPickerOpen || now.itemSpacePickerOpen || now.modalOpen || isEditableTarget(event.target))
        return;
      let chosen: Space | null = null;
      const slot = slotKeyIndex(event, isApplePlatform);
      if (slot !== null) {
        const id = now.catalog.capturePreferences.pinnedSpaceIds[slot];
        chosen = now.activeSpaces.find((space) => space.id === id) ?? null;
      } else {
        const step = neighbourKeyStep(event, isApplePlatform);
        if (step !== null) chosen = neighbourSpace(now.activeSpaces, now.selectedSpaceId, step);
      }
      if (!chosen) return;
      event.preventDefault();
      dispatch({ type: "selectSpaceShortcut", spaceId: chosen.id });
      closeSpacePickers();
      setStatus(`Space: ${chosen.name}`);
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [isApplePlatform, closeSpacePickers]);

  const dropEnabled = editing.currentItem !== null && selectedView !== "trash";
  useFileDrop({ enabled: dropEnabled, onDropPaths: (paths) => void commands.attachFilePathsToCurrentItem(paths) });
  usePasteFiles({
    enabled: dropEnabled,
    onPasteFiles: (files) => void commands.attachPastedFilesToCurrentItem(files),
    onPastePaths: (paths) => void commands.attachFilePathsToCurrentItem(paths),
  });

  useFloatingController({
    anchorRef: spaceFilterWrapperRef,
    floatingRef: spaceFilterPickerPortalRef,
    open: spaceFilterPickerOpen,
    onPlace: setSpaceFilterPickerStyle,
    onOutsidePress: handleSpaceFilterOutsidePress,
  });
  useFloatingController({
    anchorRef: itemSpaceButtonRef,
    floatingRef: itemSpacePickerPortalRef,
    open: itemSpacePickerOpen,
    onPlace: setItemSpacePickerStyle,
    onOutsidePress: closeItemSpacePicker,
  });

  const handleSelectQueue = (queueId: ItemView) => dispatch({ type: "selectQueue", queueId });
  const handleShowQuickCapture = () => {
    windowApi.showQuickCapture().then(
      () => setStatus("Quick Capture ready"),
      () => undefined,
    );
  };
  // Stable, so a selection re-renders only the rows whose selection changed.
  const { setCurrentItem, resetEditing } = editing;
  const handleSelectCurrentItem = useCallback(
    (item: ConsumableItem) => {
      setCurrentItem(item);
      closeItemSpacePicker();
      resetEditing();
    },
    [setCurrentItem, closeItemSpacePicker, resetEditing],
  );
  const { handleOpenSearchResult, handleItemDragEnd } = commands;
  const handleOpenSearchResultRow = useCallback(
    (result: ConsumableItem) => void handleOpenSearchResult(result),
    [handleOpenSearchResult],
  );
  const handleItemDragEndEvent = useCallback(
    (event: DragEndEvent) => void handleItemDragEnd(event).catch(() => undefined),
    [handleItemDragEnd],
  );
  const handleStartEdit = () => {
    closeItemSpacePicker();
    editing.startCurrentItemEdit();
  };

  const filterPicker = spaceFilterPickerOpen
    ? createPortal(
        <div
          ref={spaceFilterPickerPortalRef}
          className="workbench-space-filter-floating space-filter-floating"
          style={spaceFilterPickerStyle}
        >
          <SpacePicker
            ariaLabel="Space filters picker"
            activeSpaces={activeSpacesForPicker}
            spaceTypes={activeSpaceTypes}
            capturePreferences={catalog.capturePreferences}
            selectedSpaceId={selectedSpaceId}
            selectedSpaceTypeId={selectedSpaceTypeId}
            searchValue={spaceFilterSearch}
            showSearch
            onSearchChange={setSpaceFilterSearch}
            autoFocusSearch
            showSpaceTypeFilter
            onSelectSpaceType={(spaceTypeId) => {
              dispatch({ type: "selectSpaceTypeFilter", spaceTypeId });
              setSpaceFilterSearch("");
            }}
            onClearFilters={() => {
              dispatch({ type: "clearSpaceFilters" });
              setSpaceFilterSearch("");
            }}
            onSelect={(spaceId) => {
              dispatch({ type: "selectSpaceFilter", spaceId });
              closeSpaceFilterPickerToButton();
            }}
            onOpenManage={() => spaceManagement.handleOpenSpaceManagement("manage")}
            onCancel={closeSpaceFilterPickerToButton}
          />
        </div>,
        document.body,
      )
    : null;

  const itemPicker =
    itemSpacePickerOpen && editing.currentItem
      ? createPortal(
          <div ref={itemSpacePickerPortalRef} className="current-item-space-floating" style={itemSpacePickerStyle}>
            <SpacePicker
              ariaLabel="Current item Space picker"
              activeSpaces={activeSpaces}
              spaceTypes={activeSpaceTypes}
              selectedSpaceId={editing.currentItem.spaceId}
              searchValue={itemSpaceSearch}
              showSearch
              onSearchChange={setItemSpaceSearch}
              autoFocusSearch
              onSelect={(spaceId) => {
                if (spaceId) void commands.handleCurrentItemSpaceChange(spaceId);
              }}
              onCancel={closeItemSpacePicker}
            />
          </div>,
          document.body,
        )
      : null;

  const attentionInput = {
    pendingBackupImport: settings.pendingBackupImport,
    shortcutLoading: settings.shortcutLoading,
    shortcutStatus: settings.shortcutStatus,
    syncStatus: settings.syncStatus,
    updateStatus: settings.updateStatus,
    updateCheckResult: settings.updateCheckResult,
  };
  const systemAttentionCount = systemAttentionList(attentionInput).length;
  const railAlert = railSystemAlert(attentionInput);
  const handleOpenSettings = () => dispatch({ type: "openSettings" });
  const systemMenu = (
    <SystemMenuButton
      attentionCount={systemAttentionCount}
      backupPending={settings.pendingBackupImport !== null}
      menuOpen={state.systemMenuOpen}
      onOpenSettings={handleOpenSettings}
      onToggleMenu={() => dispatch({ type: "toggleSystemMenu" })}
      shortcutLoading={settings.shortcutLoading}
      shortcutStatus={settings.shortcutStatus}
      syncStatus={settings.syncStatus}
      updateCheckResult={settings.updateCheckResult}
      updateStatus={settings.updateStatus}
    />
  );

  const { frame } = workbenchFrameProps({
    actions: systemMenu,
    feedbackDialogOpen: feedback.feedbackOpen,
    feedbackDialog: <FeedbackDialog {...feedback.feedbackDialogProps} />,
    spaceManagementOpen: spaceManagement.spaceManagementOpen,
    spaceFilterOpen: spaceFilterPickerOpen,
    panels: null,
    status,
    title: appName,
    windowApi,
  });

  const queueDestination = activeDestination !== "insights" && activeDestination !== "settings";
  const insightsCounts = railInsightsCounts ?? views.insightsCounts;
  return (
    <AppFrame {...frame}>
      <div className="app-shell" data-testid="workbench-surface">
        <QueueRail
          activeDestination={activeDestination}
          counts={views.counts}
          insightsNavCount={insightsCounts.inbox + insightsCounts.questions + insightsCounts.trash}
          onSelectQueue={handleSelectQueue}
          onSelectInsights={() => dispatch({ type: "selectInsights" })}
          onShowQuickCapture={handleShowQuickCapture}
          railAlert={railAlert ? <RailSystemAlert alert={railAlert} onOpenSettings={handleOpenSettings} /> : null}
        />
        {queueDestination ? (
          <>
            <ItemListPanel
              view={selectedView}
              items={views.items}
              hasMore={views.hasMore}
              onLoadMore={views.loadMore}
              currentItemId={editing.currentItem?.id ?? null}
              loading={views.loading}
              showSpace={selectedSpaceId === null}
              sortable={sortableEnabled}
              searchInput={search.searchInput}
              searchActive={search.searchActive}
              searchPending={search.searchPending}
              searchLoading={search.searchLoading}
              searchResults={search.searchResults}
              searchCut={search.searchCut}
              filterControls={
                <SpaceFilterButton
                  filtered={filtered}
                  open={spaceFilterPickerOpen}
                  label={
                    selectedSpaceId !== null
                      ? selectedSpaceLabel
                      : selectedSpaceTypeId !== null
                        ? selectedSpaceTypeLabel
                        : null
                  }
                  wrapperRef={spaceFilterWrapperRef}
                  buttonRef={spaceFilterButtonRef}
                  onToggle={toggleSpaceFilterPicker}
                />
              }
              onSearchInputChange={search.setSearchInput}
              onClearSearch={search.clearSearch}
              onSelectItem={handleSelectCurrentItem}
              onOpenSearchResult={handleOpenSearchResultRow}
              onDragEnd={handleItemDragEndEvent}
            />
            <ConsumePanel
              view={selectedView}
              searchActive={search.searchActive}
              editing={editing}
              commands={commands}
              assetUrlProvider={api}
              itemSpacePickerOpen={itemSpacePickerOpen}
              itemSpacePicker={itemPicker}
              itemSpaceButtonRef={itemSpaceButtonRef}
              onToggleItemSpacePicker={toggleItemSpacePicker}
              onStartEdit={handleStartEdit}
            />
          </>
        ) : activeDestination === "insights" ? (
          <InsightsView
            insights={insights.insights}
            loading={insights.loading}
            range={insights.range}
            showLocalSignals={insights.showLocalSignals}
            onRangeChange={insights.setRange}
            onToggleLocalSignals={insights.handleToggleInsightsLocalSignals}
          />
        ) : (
          <SettingsView
            settings={settings}
            feedbackPanelProps={feedback.feedbackPanelProps}
            onBack={() => dispatch({ type: "closeSettings" })}
          />
        )}
      </div>
      {filterPicker}
      {spaceManagement.spaceManagementOpen ? (
        <SpaceManagementDialog
          spaces={catalog.spaces}
          spaceTypes={catalog.spaceTypes}
          activeSpaceTypes={activeSpaceTypes}
          capturePreferences={catalog.capturePreferences}
          selectedSpaceId={selectedSpaceId}
          controller={spaceManagement}
          returnFocusRef={spaceFilterButtonRef}
        />
      ) : null}
    </AppFrame>
  );
}
