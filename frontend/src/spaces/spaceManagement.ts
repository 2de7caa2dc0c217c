import {
  groupSpaces,
  normalizeCapturePreferences,
  normalizePinnedSlots,
  otherSpaceTypeId,
  type PinnedSlots,
  type SpaceGroup,
} from "./spaceHelpers";

export type SpaceManagementMode = "manage" | "create";
export type SpaceManagementTab = "spaces" | "types" | "shortcuts";

export interface SpaceManagementDialogState {
  activeTab: SpaceManagementTab;
  managedSpaceId: string | null;
  renamingSpaceId: string | null;
  renameValue: string;
  managedSpaceTypeId: string | null;
  creatingSpaceType: boolean;
  newSpaceTypeName: string;
  renamingSpaceTypeId: string | null;
  renameSpaceTypeValue: string;
}

export const initialSpaceManagementDialogState: SpaceManagementDialogState = {
  activeTab: "spaces",
  managedSpaceId: null,
  renamingSpaceId: null,
  renameValue: "",
  managedSpaceTypeId: null,
  creatingSpaceType: false,
  newSpaceTypeName: "",
  renamingSpaceTypeId: null,
  renameSpaceTypeValue: "",
};

export type SpaceManagementDialogAction =
  | { type: "selectTab"; tab: SpaceManagementTab }
  | { type: "selectManagedSpace"; spaceId: string | null }
  | { type: "syncManagedSpace"; spaceId: string | null }
  | { type: "startRenameSpace"; space: Space }
  | { type: "cancelRenameSpace" }
  | { type: "setRenameValue"; value: string }
  | { type: "selectManagedSpaceType"; spaceTypeId: string | null }
  | { type: "syncManagedSpaceType"; spaceTypeId: string | null }
  | { type: "startCreateSpaceType" }
  | { type: "cancelCreateSpaceType" }
  | { type: "finishCreateSpaceType"; spaceTypeId: string }
  | { type: "setNewSpaceTypeName"; value: string }
  | { type: "startRenameSpaceType"; name: string; spaceTypeId: string }
  | { type: "setRenameSpaceTypeValue"; value: string }
  | { type: "cancelRenameSpaceType" }
  | { type: "finishRenameSpaceType"; spaceTypeId: string };

export function spaceManagementDialogReducer(
  state: SpaceManagementDialogState,
  action: SpaceManagementDialogAction,
): SpaceManagementDialogState {
  switch (action.type) {
    case "selectTab":
      return { ...state, activeTab: action.tab };
    case "selectManagedSpace":
      return { ...state, managedSpaceId: action.spaceId, renameValue: "", renamingSpaceId: null };
    case "syncManagedSpace":
      return action.spaceId === state.managedSpaceId ? state : { ...state, managedSpaceId: action.spaceId };
    case "startRenameSpace":
      return { ...state, renameValue: action.space.name, renamingSpaceId: action.space.id };
    case "cancelRenameSpace":
      return { ...state, renameValue: "", renamingSpaceId: null };
    case "setRenameValue":
      return { ...state, renameValue: action.value };
    case "selectManagedSpaceType":
      return {
        ...state,
        creatingSpaceType: false,
        managedSpaceTypeId: action.spaceTypeId,
        renameSpaceTypeValue: "",
        renamingSpaceTypeId: null,
      };
    case "syncManagedSpaceType":
      return action.spaceTypeId === state.managedSpaceTypeId
        ? state
        : { ...state, managedSpaceTypeId: action.spaceTypeId };
    case "startCreateSpaceType":
      return { ...state, creatingSpaceType: true, newSpaceTypeName: "", renamingSpaceTypeId: null };
    case "cancelCreateSpaceType":
      return { ...state, creatingSpaceType: false, newSpaceTypeName: "" };
    case "finishCreateSpaceType":
      return { ...state, creatingSpaceType: false, managedSpaceTypeId: action.spaceTypeId, newSpaceTypeName: "" };
    case "setNewSpaceTypeName":
      return { ...state, newSpaceTypeName: action.value };
    case "startRenameSpaceType":
      return { ...state, renameSpaceTypeValue: action.name, renamingSpaceTypeId: action.spaceTypeId };
    case "setRenameSpaceTypeValue":
      return { ...state, renameSpaceTypeValue: action.value };
    case "cancelRenameSpaceType":
      return { ...state, renameSpaceTypeValue: "", renamingSpaceTypeId: null };
    case "finishRenameSpaceType":
      return { ...state, managedSpaceTypeId: action.spaceTypeId, renameSpaceTypeValue: "", renamingSpaceTypeId: null };
    default:
      return state;
  }
}

// The new-Space form keeps its type while that type is active.
export function nextNewSpaceTypeId(current: string, spaceTypes: readonly SpaceType[]): string {
  const active = spaceTypes.filter((type) => type.status === "active");
  if (active.some((type) => type.id === current)) return current;
  if (active.some((type) => type.id === otherSpaceTypeId)) return otherSpaceTypeId;
  return active[0]?.id ?? otherSpaceTypeId;
}

const collator = new Intl.Collator(undefined, { sensitivity: "base" });

export interface SpaceManagementViewInput {
  spaces: readonly Space[];
  spaceTypes: readonly SpaceType[];
  activeSpaceTypes: readonly SpaceType[];
  capturePreferences: CapturePreferences;
  selectedSpaceId: string | null;
  managedSpaceId: string | null;
  managedSpaceTypeId: string | null;
}

export interface SpaceManagementView {
  pinnedSpaceIds: PinnedSlots;
  activeSpaces: Space[];
  groupedSpaces: SpaceGroup[];
  defaultManagedSpace: Space | null;
  managedSpace: Space | null;
  orderedSpaceTypes: SpaceType[];
  defaultManagedSpaceType: SpaceType | null;
  managedSpaceType: SpaceType | null;
}

export function spaceManagementView(input: SpaceManagementViewInput): SpaceManagementView {
  const pinnedSpaceIds = normalizePinnedSlots(input.capturePreferences.pinnedSpaceIds);
  const activeSpaces = input.spaces.filter((space) => space.status === "active");
  const groupedSpaces = groupSpaces({ spaces: input.spaces, spaceTypes: input.activeSpaceTypes, pinnedSpaceIds });
  const defaultManagedSpace =
    input.spaces.find((space) => space.id === input.selectedSpaceId) ??
    activeSpaces.find((space) => !space.isSystem) ??
    activeSpaces[0] ??
    input.spaces[0] ??
    null;
  const managedSpace = input.spaces.find((space) => space.id === input.managedSpaceId) ?? defaultManagedSpace;
  const orderedSpaceTypes = [...input.spaceTypes].sort(
    (a, b) => a.sortOrder - b.sortOrder || collator.compare(a.name, b.name),
  );
  const defaultManagedSpaceType = orderedSpaceTypes.find((type) => !type.isSystem) ?? orderedSpaceTypes[0] ?? null;
  const managedSpaceType =
    orderedSpaceTypes.find((type) => type.id === input.managedSpaceTypeId) ?? defaultManagedSpaceType;
  return {
    pinnedSpaceIds,
    activeSpaces,
    groupedSpaces,
    defaultManagedSpace,
    managedSpace,
    orderedSpaceTypes,
    defaultManagedSpaceType,
    managedSpaceType,
  };
}

// A Space sits in at most one slot: every slot holding it is emptied first.
export function withSpaceInSlot(
  preferences: CapturePreferences,
  slotIndex: number,
  spaceId: string | null,
): CapturePreferences {
  const slots = normalizePinnedSlots(preferences.pinnedSpaceIds).map((entry, index) =>
    index === slotIndex || (spaceId !== null && entry === spaceId) ? null : entry,
  );
  if (spaceId !== null) slots[slotIndex] = spaceId;
  return normalizeCapturePreferences({ ...preferences, pinnedSpaceIds: slots });
}

// The shortcut select offers active Spaces with the system Space first.
export function shortcutSpaceOptions(activeSpaces: readonly Space[]): Space[] {
  return [...activeSpaces].sort((a, b) => Number(b.isSystem) - Number(a.isSystem) || collator.compare(a.name, b.name));
}
