import { useCallback, useMemo, useReducer, useRef, useState } from "react";
import type { Api } from "../bridge/api";
import type { ItemView } from "../bridge/commands";
import { chooseDesktopEvents, useDesktopEventRefresh, type DesktopEvents } from "../bridge/desktopEvents";
import { useWarmHostCalls } from "../bridge/hostWarmth";
import { runtime } from "../bridge/runtime";
import { AppFrame } from "../app/AppFrame";
import { MessageBar } from "../app/MessageBar";
import { useStatusMessages } from "../app/useStatusMessages";
import { productName } from "../app/WindowChrome";
import { workbenchFrameProps } from "../app/workbenchFrameProps";
import type { WindowApi } from "../app/windowApi";
import { SpaceManagementDialog } from "../spaces/SpaceManagementDialog";
import { useSpaceManagement } from "../spaces/useSpaceManagement";
import { SettingsView } from "../settings/SettingsView";
import { useSettingsState } from "../settings/useSettingsState";
import { isDesktopHost } from "../host";
import { FeedbackDialog } from "../feedback/FeedbackDialog";
import { useFeedback } from "../feedback/useFeedback";
import { QueuePanels } from "./QueuePanels";
import { createChangeGate } from "./localChanges";
import { useSpacePickers } from "./useSpacePickers";
import { QueueRail } from "./QueueRail";
import { InsightsView } from "../insights/InsightsView";
import { useInsights } from "../insights/useInsights";
import { useBuiltBehind } from "../lib/useBuiltBehind";
import { useCurrentItemEditing } from "./useCurrentItemEditing";
import { useItemCommands } from "./useItemCommands";
import { useItemSearch } from "./useItemSearch";
import { useQueuePanelHandlers } from "./useQueuePanelHandlers";
import { useRailInsightsCount } from "./useRailInsightsCount";
import { useWorkbenchLoading } from "./useWorkbenchLoading";
import { WorkbenchRailAlert, WorkbenchSystemMenu } from "./WorkbenchSystemMenu";
import { useSpaceCatalog } from "./useSpaceCatalog";
import { useWorkbenchInput } from "./useWorkbenchInput";
import { useWorkbenchNavigation } from "./useWorkbenchNavigation";
import { useWorkbenchSpacePickers } from "./WorkbenchSpacePickers";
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
  const pickers = useSpacePickers(spaceFilterButtonRef);
  const { spaceFilterPickerOpen, itemSpacePickerOpen, closeSpaceFilterPicker, closeItemSpacePicker } = pickers;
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
  const loading = useWorkbenchLoading({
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
      if (keepId) loading.keepOnNextLoad(keepId);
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

  const modalOpen = spaceManagement.spaceManagementOpen || feedback.feedbackOpen;
  const sortableEnabled =
    !modalOpen &&
    !spaceFilterPickerOpen &&
    selectedSpaceTypeId === null &&
    selectedView !== "trash" &&
    selectedView !== "starred" &&
    views.items.length > 1 &&
    !search.searchActive;

  useWorkbenchInput({
    spaceKeys: {
      activeSpaces,
      pinnedSpaceIds: catalog.capturePreferences.pinnedSpaceIds,
      selectedSpaceId,
      blocked: spaceFilterPickerOpen || itemSpacePickerOpen || modalOpen,
      isApplePlatform,
      onChoose: (chosen) => {
        dispatch({ type: "selectSpaceShortcut", spaceId: chosen.id });
        pickers.closeSpacePickers();
        setStatus(`Space: ${chosen.name}`);
      },
    },
    attachEnabled: editing.currentItem !== null && selectedView !== "trash",
    attachPaths: (paths) => void commands.attachFilePathsToCurrentItem(paths),
    attachFiles: (files) => void commands.attachPastedFilesToCurrentItem(files),
  });
  const navigation = useWorkbenchNavigation({
    dispatch,
    loading,
    openInsights: insights.openInsights,
    desktopEvents: activeDesktopEvents,
    windowApi,
    setStatus,
  });
  const handlers = useQueuePanelHandlers(editing, commands, closeItemSpacePicker);

  const { filterPicker, itemPicker, filterControls } = useWorkbenchSpacePickers({
    pickers,
    filterWrapperRef: spaceFilterWrapperRef,
    filterButtonRef: spaceFilterButtonRef,
    itemSpaceButtonRef,
    activeSpaces,
    activeSpaceTypes,
    capturePreferences: catalog.capturePreferences,
    selectedSpaceId,
    selectedSpaceTypeId,
    currentItem: editing.currentItem,
    spaceManagement,
    dispatch,
    onMoveCurrentItem: (spaceId) => void commands.handleCurrentItemSpaceChange(spaceId),
  });

  const systemMenu = (
    <WorkbenchSystemMenu
      settings={settings}
      menuOpen={state.systemMenuOpen}
      onOpenSettings={navigation.openSettings}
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
          onSelectQueue={navigation.selectQueue}
          onSelectInsights={navigation.selectInsights}
          onShowQuickCapture={navigation.showQuickCapture}
          railAlert={<WorkbenchRailAlert settings={settings} onOpenSettings={navigation.openSettings} />}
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
          filterControls={filterControls}
          itemSpacePickerOpen={itemSpacePickerOpen}
          itemSpacePicker={itemPicker}
          itemSpaceButtonRef={itemSpaceButtonRef}
          onToggleItemSpacePicker={pickers.toggleItemSpacePicker}
          onStartEdit={handlers.startEdit}
          onSelectItem={handlers.selectItem}
          onOpenSearchResult={handlers.openSearchResult}
          onDragEnd={handlers.dragEnd}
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
            focusPanel={navigation.settingsPanel}
            onPanelShown={navigation.clearSettingsPanel}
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
