import { useCallback, useEffect, useState, type Dispatch, type FormEvent } from "react";
import type { Api } from "../bridge/api";
import { errorText } from "../bridge/errors";
import { useLatest } from "../lib/useLatest";
import type { WorkbenchAction } from "../workbench/workbenchState";
import { normalizeCapturePreferences, otherSpaceTypeId } from "./spaceHelpers";
import { nextNewSpaceTypeId, withSpaceInSlot, type SpaceManagementMode } from "./spaceManagement";

type SpaceApi = Pick<
  Api,
  | "createSpace"
  | "renameSpace"
  | "updateSpaceType"
  | "archiveSpace"
  | "restoreSpace"
  | "createSpaceType"
  | "renameSpaceType"
  | "archiveSpaceType"
  | "restoreSpaceType"
  | "setCapturePreferences"
>;

export interface SpaceManagementInput {
  api: SpaceApi;
  change: <T>(call: () => Promise<T>) => Promise<T>;
  setStatus: (text: string) => void;
  dispatch: Dispatch<WorkbenchAction>;
  refreshSpaces: () => Promise<void>;
  refreshView: () => Promise<void>;
  selectedSpaceId: string | null;
  selectedSpaceTypeId: string | null;
  spaceTypes: readonly SpaceType[];
  capturePreferences: CapturePreferences;
  setCapturePreferences: (preferences: CapturePreferences) => void;
  closeSpaceFilterPicker: () => void;
}

export interface SpaceManagementController {
  spaceManagementOpen: boolean;
  spaceManagementMode: SpaceManagementMode;
  spaceCreateOpen: boolean;
  newSpaceName: string;
  newSpaceTypeId: string;
  // The last refusal while the dialog is open, shown in the dialog itself: the
  // status line sits behind its backdrop.
  dialogError: string | null;
  setNewSpaceName: (name: string) => void;
  setNewSpaceTypeId: (id: string) => void;
  handleOpenSpaceManagement: (mode: SpaceManagementMode) => void;
  handleCloseSpaceManagement: () => void;
  handleCancelCreateSpace: () => void;
  handleCreateSpace: (event?: FormEvent) => Promise<void>;
  handleRenameSpace: (spaceId: string, name: string) => Promise<Space | null>;
  handleUpdateSpaceType: (spaceId: string, spaceTypeId: string) => Promise<void>;
  handleArchiveSpace: (spaceId: string) => Promise<void>;
  handleRestoreSpace: (spaceId: string) => Promise<void>;
  handleCreateSpaceType: (name: string) => Promise<SpaceType | null>;
  handleRenameSpaceType: (spaceTypeId: string, name: string) => Promise<SpaceType | null>;
  handleArchiveSpaceType: (spaceTypeId: string, replacementSpaceTypeId: string) => Promise<SpaceType | null>;
  handleRestoreSpaceType: (spaceTypeId: string) => Promise<SpaceType | null>;
  handleSetSpaceShortcutSlot: (slotIndex: number, spaceId: string | null) => Promise<void>;
}

// Opens and closes the Space management dialog and runs its commands; every
// outcome lands on the workbench status line.
export function useSpaceManagement(input: SpaceManagementInput): SpaceManagementController {
  const latest = useLatest(input);
  const [spaceManagementOpen, setOpen] = useState(false);
  const [spaceManagementMode, setMode] = useState<SpaceManagementMode>("manage");
  const [spaceCreateOpen, setCreateOpen] = useState(false);
  const [newSpaceName, setNewSpaceName] = useState("");
  const [newSpaceTypeId, setNewSpaceTypeId] = useState(otherSpaceTypeId);
  const [dialogError, setDialogError] = useState<string | null>(null);
  const newSpaceNameRef = useLatest(newSpaceName);
  const newSpaceTypeIdRef = useLatest(newSpaceTypeId);

  useEffect(() => {
    setNewSpaceTypeId((current) => nextNewSpaceTypeId(current, input.spaceTypes));
  }, [input.spaceTypes]);

  const handleOpenSpaceManagement = useCallback(
    (mode: SpaceManagementMode) => {
      latest.current.closeSpaceFilterPicker();
      setMode(mode);
      setCreateOpen(mode === "create");
      if (mode === "create") {
        setNewSpaceName("");
        setNewSpaceTypeId(latest.current.selectedSpaceTypeId ?? otherSpaceTypeId);
      }
      setDialogError(null);
      setOpen(true);
    },
    [latest],
  );

  const handleCloseSpaceManagement = useCallback(() => {
    setDialogError(null);
    setOpen(false);
    setCreateOpen(false);
    setNewSpaceName("");
    setNewSpaceTypeId(otherSpaceTypeId);
  }, []);

  // The view reload keeps the current item; its failure was logged by the facade.
  const refreshBoth = useCallback(async () => {
    await latest.current.refreshSpaces();
    await latest.current.refreshView().catch(() => undefined);
  }, [latest]);

  // The store's refusals are lower-case clauses; the dialog shows them as sentences.
  const refuse = useCallback(
    (text: string) => {
      const sentence = text.charAt(0).toUpperCase() + text.slice(1);
      setDialogError(sentence);
      latest.current.setStatus(sentence);
    },
    [latest],
  );

  const run = useCallback(
    async <T extends { name: string }>(
      call: (api: SpaceApi) => Promise<T>,
      success: (record: T) => string,
      fallback: string,
      before?: () => void,
      after: () => Promise<void> = () => latest.current.refreshSpaces(),
    ): Promise<T | null> => {
      const now = latest.current;
      let record: T;
      setDialogError(null);
      try {
        record = await now.change(() => call(now.api));
      } catch (error) {
        refuse(errorText(error, fallback));
        return null;
      }
      before?.();
      latest.current.setStatus(success(record));
      await after();
      return record;
    },
    [latest, refuse],
  );

  const handleCreateSpace = useCallback(
    async (event?: FormEvent) => {
      event?.preventDefault();
      const now = latest.current;
      const name = newSpaceNameRef.current.trim();
      if (name === "") return;
      let space: Space;
      setDialogError(null);
      try {
        space = await now.change(() => now.api.createSpace(name, newSpaceTypeIdRef.current));
      } catch (error) {
        refuse(errorText(error, "Failed to create Space"));
        return;
      }
      setNewSpaceName("");
      setNewSpaceTypeId(space.spaceTypeId);
      setCreateOpen(false);
      latest.current.closeSpaceFilterPicker();
      setOpen(false);
      // The workbench keeps its view: filtered to the new Space it would show
      // an empty queue, "Queue cleared", as if the captures had gone.
      latest.current.setStatus(`Created Space ${space.name}`);
      await latest.current.refreshSpaces();
    },
    [latest, newSpaceNameRef, newSpaceTypeIdRef, refuse],
  );
  const handleRenameSpace = useCallback(
    (spaceId: string, name: string) =>
      run(
        (api) => api.renameSpace(spaceId, name),
        (space) => `Renamed Space ${space.name}`,
        "Failed to rename Space",
        undefined,
        refreshBoth,
      ),
    [run, refreshBoth],
  );
  const handleUpdateSpaceType = useCallback(
    async (spaceId: string, spaceTypeId: string) => {
      await run(
        (api) => api.updateSpaceType(spaceId, spaceTypeId),
        (space) => `Updated Space Type for ${space.name}`,
        "Failed to update Space Type",
        undefined,
        refreshBoth,
      );
    },
    [run, refreshBoth],
  );
  const handleArchiveSpace = useCallback(
    async (spaceId: string) => {
      await run(
        (api) => api.archiveSpace(spaceId),
        (space) => `Archived Space ${space.name}`,
        "Failed to archive Space",
        () => {
          if (latest.current.selectedSpaceId === spaceId)
            latest.current.dispatch({ type: "clearSelectedSpaceIf", spaceId });
        },
        refreshBoth,
      );
    },
    [run, refreshBoth, latest],
  );
  const handleRestoreSpace = useCallback(
    async (spaceId: string) => {
      await run(
        (api) => api.restoreSpace(spaceId),
        (space) => `Restored Space ${space.name}`,
        "Failed to restore Space",
      );
    },
    [run],
  );
  const handleCreateSpaceType = useCallback(
    (name: string) =>
      run(
        (api) => api.createSpaceType(name),
        (type) => `Created Space Type ${type.name}`,
        "Failed to create Space Type",
      ),
    [run],
  );
  const handleRenameSpaceType = useCallback(
    (spaceTypeId: string, name: string) =>
      run(
        (api) => api.renameSpaceType(spaceTypeId, name),
        (type) => `Renamed Space Type ${type.name}`,
        "Failed to rename Space Type",
      ),
    [run],
  );
  const handleArchiveSpaceType = useCallback(
    (spaceTypeId: string, replacementSpaceTypeId: string) =>
      run(
        (api) => api.archiveSpaceType(spaceTypeId, replacementSpaceTypeId),
        (type) => `Archived Space Type ${type.name}`,
        "Failed to archive Space Type",
        () => {
          if (latest.current.selectedSpaceTypeId === spaceTypeId) {
            latest.current.dispatch({ type: "clearSelectedSpaceTypeIf", spaceTypeId });
          }
        },
        refreshBoth,
      ),
    [run, refreshBoth, latest],
  );
  const handleRestoreSpaceType = useCallback(
    (spaceTypeId: string) =>
      run(
        (api) => api.restoreSpaceType(spaceTypeId),
        (type) => `Restored Space Type ${type.name}`,
        "Failed to restore Space Type",
      ),
    [run],
  );

  // Optimistic: the slots change on screen at once; a failure reads the
  // stored ones back. Preferences are local, so no Cloud Sync refresh.
  const handleSetSpaceShortcutSlot = useCallback(
    async (slotIndex: number, spaceId: string | null) => {
      const now = latest.current;
      const next = withSpaceInSlot(now.capturePreferences, slotIndex, spaceId);
      now.setCapturePreferences(next);
      try {
        const stored = await now.api.setCapturePreferences(next);
        latest.current.setCapturePreferences(normalizeCapturePreferences(stored));
        latest.current.setStatus(
          spaceId !== null ? `Space pinned to slot ${slotIndex + 1}` : `Space shortcut slot ${slotIndex + 1} cleared`,
        );
      } catch (error) {
        refuse(errorText(error, "Failed to update Space shortcut slot"));
        await latest.current.refreshSpaces();
      }
    },
    [latest, refuse],
  );

  return {
    spaceManagementOpen,
    spaceManagementMode,
    spaceCreateOpen,
    newSpaceName,
    newSpaceTypeId,
    dialogError,
    setNewSpaceName,
    setNewSpaceTypeId,
    handleOpenSpaceManagement,
    handleCloseSpaceManagement,
    handleCancelCreateSpace: handleCloseSpaceManagement,
    handleCreateSpace,
    handleRenameSpace,
    handleUpdateSpaceType,
    handleArchiveSpace,
    handleRestoreSpace,
    handleCreateSpaceType,
    handleRenameSpaceType,
    handleArchiveSpaceType,
    handleRestoreSpaceType,
    handleSetSpaceShortcutSlot,
  };
}
