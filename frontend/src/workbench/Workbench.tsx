import { useCallback, useMemo, useReducer, useRef, useState } from "react";
import type { DragEndEvent } from "@dnd-kit/core";
import type { Api } from "../bridge/api";
import type { ItemView } from "../bridge/commands";
import {
  chooseDesktopEvents,
  useDesktopEventRefresh,
  useOpenSettingsEvent,
  type DesktopEvents,
} from "../bridge/desktopEvents";
import { useFileDrop } from "../bridge/fileDrop";
import { usePasteFiles } from "../bridge/pasteFiles";
import { useWarmHostCalls } from "../bridge/hostWarmth";
import { runtime } from "../bridge/runtime";
import { AppFrame } from "../app/AppFrame";
import { MessageBar } from "../app/MessageBar";
import { useStatusMessages } from "../app/useStatusMessages";
import { productName } from "../app/WindowChrome";
import { workbenchFrameProps } from "../app/workbenchFrameProps";
import type { WindowApi } from "../app/windowApi";
import { SpaceFilterButton } from "../spaces/SpaceFilterButton";
import { SpaceManagementDialog } from "../spaces/SpaceManagementDialog";
import { useSpaceManagement } from "../spaces/useSpaceManagement";
import { SettingsView } from "../settings/SettingsView";
import { useSettingsState } from "../settings/useSettingsState";
import { isDesktopHost } from "../host";
import { FeedbackDialog } from "../feedback/FeedbackDialog";
import { useFeedback } from "../feedback/useFeedback";
import { QueuePanels } from "./QueuePanels";
import { ItemSpaceFloating, spaceFilterLabel } from "./ItemSpaceFloating";
import { SpaceFilterFloating } from "./SpaceFilterFloating";
import { createChangeGate } from "./localChanges";
import { useSpacePickers } from "./useSpacePickers";
import { QueueRail } from "./QueueRail";
import { InsightsView } from "../insights/InsightsView";
import { useInsights } from "../insights/useInsights";
import { useBuiltBehind } from "../lib/useBuiltBehind";
import { useCurrentItemEditing } from "./useCurrentItemEditing";
import { useItemCommands } from "./useItemCommands";
import { useItemSearch } from "./useItemSearch";
import { useRailInsightsCount } from "./useRailInsightsCount";
import { useSpaceShortcutKeys } from "./useSpaceShortcutKeys";
import { useWorkbenchLoading } from "./useWorkbenchLoading";
import { WorkbenchRailAlert, WorkbenchSystemMenu } from "./WorkbenchSystemMenu";
import { useSpaceCatalog } from "./useSpaceCatalog";
import { keepLatestItem, useViewsData } from "./useViewsData";
import { initialWorkbenchState, runThenRefreshSync, workbenchReducer, type Destination } from "./workbenchState";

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
  const { status, failure, setStatus, dismissFailure } = useStatusMessages(
    [state.activeDestination, state.selectedView, state.selectedSpaceId, state.selectedSpaceTypeId].join("|"),
  );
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

  useWarmHostCalls(api.getAppVersion, runtime.timers);
  const insightsBuilt = useBuiltBehind(state.activeDestination === "insights", runtime.timers);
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
  const insightsNavCount = useRailInsightsCount(views.insightsCounts, insights.insightsCounts);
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

  const { keepOnNextLoad, selectQueueLoaded, selectLoaded } = useWorkbenchLoading({
    selectedView,
    selectedSpaceId,
    selectedSpaceTypeId,
    requestLoad,
    refreshShortcutStatus: settings.refreshShortcutStatus,
    loadAppVersion: settings.loadAppVersion,
    refreshSpaces: catalog.refreshSpaces,
    refreshSyncStatus,
  });

  const commands = useItemCommands({
    api,
    setStatus,
    refresh,
    change,
    selectedView,
    selectedSpaceId,
    editing,
    items: views.items,
    gapAt: views.gapAt,
    loadMore: views.loadMore,
    loadRest: views.loadRest,
    setItems: views.setItems,
    applyItem: views.applyItemChange,
    clearSearch: search.clearSearch,
    closeItemSpacePicker,
    openSearchResultQueue: (queueId, keepId) => {
      if (keepId) keepOnNextLoad(keepId);
      dispatch({ type: "openSearchResult", queueId });
    },
  });

  const activeDesktopEvents = useMemo(() => chooseDesktopEvents(desktopEvents), [desktopEvents]);
  useDesktopEventRefresh({
    activeDesktopEvents,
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
  const modalOpen = spaceManagement.spaceManagementOpen || feedback.feedbackOpen;
  const sortableEnabled =
    !modalOpen &&
    !spaceFilterPickerOpen &&
    selectedSpaceTypeId === null &&
    selectedView !== "trash" &&
    selectedView !== "starred" &&
    views.items.length > 1 &&
    !search.searchActive;

  useSpaceShortcutKeys({
    activeSpaces,
    pinnedSpaceIds: catalog.capturePreferences.pinnedSpaceIds,
    selectedSpaceId,
    blocked: spaceFilterPickerOpen || itemSpacePickerOpen || modalOpen,
    isApplePlatform,
    onChoose: (chosen) => {
      dispatch({ type: "selectSpaceShortcut", spaceId: chosen.id });
      closeSpacePickers();
      setStatus(`Space: ${chosen.name}`);
    },
  });

  const dropEnabled = editing.currentItem !== null && selectedView !== "trash";
  useFileDrop({ enabled: dropEnabled, onDropPaths: (paths) => void commands.attachFilePathsToCurrentItem(paths) });
  usePasteFiles({
    enabled: dropEnabled,
    onPasteFiles: (files) => void commands.attachPastedFilesToCurrentItem(files),
    onPastePaths: (paths) => void commands.attachFilePathsToCurrentItem(paths),
  });

  const handleSelectQueue = (queueId: ItemView) =>
    selectQueueLoaded(queueId, () => dispatch({ type: "selectQueue", queueId }));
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

  const filterPicker = spaceFilterPickerOpen ? (
    <SpaceFilterFloating
      anchorRef={spaceFilterWrapperRef}
      activeSpaces={activeSpacesForPicker}
      spaceTypes={activeSpaceTypes}
      capturePreferences={catalog.capturePreferences}
      selectedSpaceId={selectedSpaceId}
      selectedSpaceTypeId={selectedSpaceTypeId}
      search={spaceFilterSearch}
      setSearch={setSpaceFilterSearch}
      dispatch={dispatch}
      onDone={closeSpaceFilterPickerToButton}
      onOutsidePress={handleSpaceFilterOutsidePress}
      onOpenManage={() => spaceManagement.handleOpenSpaceManagement("manage")}
    />
  ) : null;

  const itemPicker =
    itemSpacePickerOpen && editing.currentItem ? (
      <ItemSpaceFloating
        anchorRef={itemSpaceButtonRef}
        item={editing.currentItem}
        activeSpaces={activeSpaces}
        spaceTypes={activeSpaceTypes}
        search={itemSpaceSearch}
        setSearch={setItemSpaceSearch}
        onMove={(spaceId) => void commands.handleCurrentItemSpaceChange(spaceId)}
        onClose={closeItemSpacePicker}
      />
    ) : null;

  const handleOpenSettings = () =>
    selectLoaded(
      "settings",
      (show) => show(),
      () => dispatch({ type: "openSettings" }),
    );
  const [settingsPanel, setSettingsPanel] = useState<string | null>(null);
  const clearSettingsPanel = useCallback(() => setSettingsPanel(null), []);
  useOpenSettingsEvent(activeDesktopEvents, (panel) => {
    handleOpenSettings();
    setSettingsPanel(panel);
  });
  const handleSelectInsights = () =>
    selectLoaded("insights", insights.openInsights, () => dispatch({ type: "selectInsights" }));
  const systemMenu = (
    <WorkbenchSystemMenu
      settings={settings}
      menuOpen={state.systemMenuOpen}
      onOpenSettings={handleOpenSettings}
      onToggleMenu={() => dispatch({ type: "toggleSystemMenu" })}
    />
  );

  const { frame } = workbenchFrameProps({
    actions: systemMenu,
    feedbackDialogOpen: feedback.feedbackOpen,
    feedbackDialog: <FeedbackDialog {...feedback.feedbackDialogProps} />,
    spaceManagementOpen: spaceManagement.spaceManagementOpen,
    spaceFilterOpen: spaceFilterPickerOpen,
    messageOpen: failure !== null,
    panels: null,
    status,
    title: appName,
    windowApi,
  });

  const queueDestination = activeDestination !== "insights" && activeDestination !== "settings";
  return (
    <AppFrame {...frame}>
      <div className="app-shell" data-testid="workbench-surface">
        <QueueRail
          activeDestination={activeDestination}
          counts={views.counts}
          insightsNavCount={insightsNavCount}
          onSelectQueue={handleSelectQueue}
          onSelectInsights={handleSelectInsights}
          onShowQuickCapture={handleShowQuickCapture}
          railAlert={<WorkbenchRailAlert settings={settings} onOpenSettings={handleOpenSettings} />}
        />
        <QueuePanels
          concealed={!queueDestination}
          view={selectedView}
          views={views}
          search={search}
          editing={editing}
          commands={commands}
          assetUrlProvider={api}
          showSpace={selectedSpaceId === null}
          sortable={sortableEnabled}
          filterControls={
            <SpaceFilterButton
              filtered={selectedSpaceId !== null || selectedSpaceTypeId !== null}
              open={spaceFilterPickerOpen}
              label={spaceFilterLabel(activeSpaces, activeSpaceTypes, selectedSpaceId, selectedSpaceTypeId)}
              wrapperRef={spaceFilterWrapperRef}
              buttonRef={spaceFilterButtonRef}
              onToggle={toggleSpaceFilterPicker}
              onClear={() => dispatch({ type: "clearSpaceFilters" })}
            />
          }
          itemSpacePickerOpen={itemSpacePickerOpen}
          itemSpacePicker={itemPicker}
          itemSpaceButtonRef={itemSpaceButtonRef}
          onToggleItemSpacePicker={toggleItemSpacePicker}
          onStartEdit={handleStartEdit}
          onSelectItem={handleSelectCurrentItem}
          onOpenSearchResult={handleOpenSearchResultRow}
          onDragEnd={handleItemDragEndEvent}
        />
        {insightsBuilt ? (
          <InsightsView
            standby={activeDestination !== "insights"}
            insights={insights.insights}
            loading={insights.loading}
            range={insights.range}
            showLocalSignals={insights.showLocalSignals}
            onRangeChange={insights.setRange}
            onToggleLocalSignals={insights.handleToggleInsightsLocalSignals}
          />
        ) : null}
        {activeDestination === "settings" ? (
          <SettingsView
            settings={settings}
            feedbackPanelProps={feedback.feedbackPanelProps}
            onBack={() => dispatch({ type: "closeSettings" })}
            focusPanel={settingsPanel}
            onPanelShown={clearSettingsPanel}
          />
        ) : null}
      </div>
      {filterPicker}
      <MessageBar text={failure} onDismiss={dismissFailure} />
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
