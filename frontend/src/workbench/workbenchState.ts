import type { ItemView } from "../bridge/commands";

export type Destination = ItemView | "insights" | "settings";

export interface WorkbenchState {
  activeDestination: Destination;
  selectedView: ItemView;
  selectedSpaceId: string | null;
  selectedSpaceTypeId: string | null;
  settingsReturnDestination: Destination;
  systemMenuOpen: boolean;
}

export type WorkbenchAction =
  | { type: "selectQueue"; queueId: ItemView }
  | { type: "selectInsights" }
  | { type: "openSettings" }
  | { type: "closeSettings" }
  | { type: "toggleSystemMenu" }
  | { type: "selectSpaceShortcut"; spaceId: string }
  | { type: "selectSpaceFilter"; spaceId: string | null }
  | { type: "selectSpaceTypeFilter"; spaceTypeId: string | null }
  | { type: "clearSpaceFilters" }
  | { type: "clearUnavailableFilters"; activeSpaceIds: readonly string[]; activeSpaceTypeIds: readonly string[] }
  | { type: "resetAfterBackupImport" }
  | { type: "openSearchResult"; queueId: QueueId }
  | { type: "clearSelectedSpaceIf"; spaceId: string }
  | { type: "clearSelectedSpaceTypeIf"; spaceTypeId: string };

export const queueViews: readonly ItemView[] = ["inbox", "questions", "starred", "trash"];

export function isQueueView(value: string): value is ItemView {
  return (queueViews as readonly string[]).includes(value);
}

export function initialWorkbenchState(destination: Destination = "inbox"): WorkbenchState {
  const selectedView = isQueueView(destination) ? destination : "inbox";
  return {
    activeDestination: destination,
    selectedView,
    selectedSpaceId: null,
    selectedSpaceTypeId: null,
    settingsReturnDestination: selectedView,
    systemMenuOpen: false,
  };
}

export function queueLabel(view: string): string {
  switch (view) {
    case "inbox":
      return "Inbox";
    case "questions":
      return "Questions";
    case "starred":
      return "Starred";
    default:
      return "Trash";
  }
}

// Filter actions leave the system menu as it is; navigation closes it.
export function workbenchReducer(state: WorkbenchState, action: WorkbenchAction): WorkbenchState {
  switch (action.type) {
    case "selectQueue":
    case "openSearchResult":
      return { ...state, activeDestination: action.queueId, selectedView: action.queueId, systemMenuOpen: false };
    case "selectInsights":
      return { ...state, activeDestination: "insights", systemMenuOpen: false };
    case "openSettings":
      return {
        ...state,
        settingsReturnDestination:
          state.activeDestination === "settings" ? state.settingsReturnDestination : state.activeDestination,
        activeDestination: "settings",
        systemMenuOpen: false,
      };
    case "closeSettings": {
      const back = state.settingsReturnDestination;
      return {
        ...state,
        activeDestination: back,
        selectedView: isQueueView(back) ? back : state.selectedView,
        systemMenuOpen: false,
      };
    }
    case "toggleSystemMenu":
      return { ...state, systemMenuOpen: !state.systemMenuOpen };
    case "selectSpaceShortcut":
      return { ...state, selectedSpaceId: action.spaceId, selectedSpaceTypeId: null };
    case "selectSpaceFilter":
      return {
        ...state,
        selectedSpaceId: action.spaceId,
        selectedSpaceTypeId: action.spaceId !== null ? null : state.selectedSpaceTypeId,
      };
    case "selectSpaceTypeFilter":
      return { ...state, selectedSpaceId: null, selectedSpaceTypeId: action.spaceTypeId };
    case "clearSpaceFilters":
      return { ...state, selectedSpaceId: null, selectedSpaceTypeId: null };
    case "clearUnavailableFilters":
      return {
        ...state,
        selectedSpaceId:
          state.selectedSpaceId !== null && action.activeSpaceIds.includes(state.selectedSpaceId)
            ? state.selectedSpaceId
            : null,
        selectedSpaceTypeId:
          state.selectedSpaceTypeId !== null && action.activeSpaceTypeIds.includes(state.selectedSpaceTypeId)
            ? state.selectedSpaceTypeId
            : null,
      };
    case "resetAfterBackupImport":
      return {
        ...state,
        activeDestination: "inbox",
        selectedView: "inbox",
        settingsReturnDestination: "inbox",
        selectedSpaceId: null,
        selectedSpaceTypeId: null,
        systemMenuOpen: false,
      };
    case "clearSelectedSpaceIf":
      return state.selectedSpaceId === action.spaceId ? { ...state, selectedSpaceId: null } : state;
    case "clearSelectedSpaceTypeIf":
      return state.selectedSpaceTypeId === action.spaceTypeId ? { ...state, selectedSpaceTypeId: null } : state;
    default:
      return state;
  }
}

export interface QueueCounts {
  inbox: number;
  questions: number;
  starred: number;
  trash: number;
}

export const zeroCounts: QueueCounts = { inbox: 0, questions: 0, starred: 0, trash: 0 };

// Runs `work` once the frame after this task has been painted, so that
// housekeeping after an action does not hold back the frame that shows it.
// Without frames (a page in the background, a test) it runs in a later task.
export function afterNextPaint(work: () => void): void {
  let done = false;
  const once = () => {
    if (done) return;
    done = true;
    work();
  };
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => setTimeout(once, 0));
  // A hidden page gets no frames; the fallback keeps the work from waiting for one.
  setTimeout(once, 100);
}

// Change commands refresh the Cloud Sync status after a success only, once
// the change's own frame is on screen.
export async function runThenRefreshSync<T>(change: () => Promise<T>, refreshSyncStatus: () => unknown): Promise<T> {
  const result = await change();
  afterNextPaint(() => {
    void Promise.resolve()
      .then(refreshSyncStatus)
      .catch(() => undefined);
  });
  return result;
}
