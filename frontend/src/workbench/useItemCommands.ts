import { useCallback, useRef, type FormEvent, type KeyboardEvent } from "react";
import type { Api } from "../bridge/api";
import type { ItemView } from "../bridge/commands";
import { failure, failureText, type FailureNotice, type SetStatus } from "../app/messages";
import { attachmentSizeLimit, attachmentSizeLimitText, pathDisplayName, readFileAsBase64 } from "./format";
import { currentItemBodyKeyDown, editSaveState, type CurrentItemEditing } from "./useCurrentItemEditing";
import { queueLabel } from "./workbenchState";

export interface DragOutcome {
  active: { id: string | number };
  over: { id: string | number } | null;
}

export interface ItemCommandContext {
  api: Api;
  setStatus: SetStatus;
  refresh: (view?: ItemView, keep?: string | null) => Promise<void>;
  change: <T>(call: () => Promise<T>) => Promise<T>;
  selectedView: ItemView;
  selectedSpaceId: string | null;
  editing: CurrentItemEditing;
  items: ConsumableItem[];
  // Where rows not loaded lie between the view's loaded start and end.
  gapAt: number | null;
  // The list holds loaded pages: the next one, or all of them for a reorder.
  loadMore: () => Promise<readonly ConsumableItem[] | null>;
  loadRest: () => Promise<readonly ConsumableItem[]>;
  setItems: (update: (items: ConsumableItem[]) => ConsumableItem[]) => void;
  // Shows an answer in the lists in place; false when only a reload can tell.
  applyItem: (before: ConsumableItem, after: ConsumableItem, keep: string | null) => boolean;
  clearSearch: () => void;
  closeItemSpacePicker: () => void;
  openSearchResultQueue: (queueId: QueueId, keepItemId: string | null) => void;
}

export function moveItemById<T extends { id: string }>(list: readonly T[], movedId: string, targetId: string): T[] {
  const from = list.findIndex((item) => item.id === movedId);
  const to = list.findIndex((item) => item.id === targetId);
  if (from < 0 || to < 0 || from === to) return [...list];
  const next = [...list];
  const [moved] = next.splice(from, 1);
  next.splice(to, 0, moved);
  return next;
}

function replaceById(list: ConsumableItem[], item: ConsumableItem): ConsumableItem[] {
  return list.map((entry) => (entry.id === item.id ? item : entry));
}

interface Prepared {
  drafts: CaptureAssetDraft[];
  notes: string[];
}

async function prepareAll(jobs: Array<{ name: string; prepare: () => Promise<CaptureAssetDraft> }>): Promise<Prepared> {
  const settled = await Promise.allSettled(jobs.map((job) => job.prepare()));
  const drafts: CaptureAssetDraft[] = [];
  const notes: string[] = [];
  settled.forEach((outcome, index) => {
    if (outcome.status === "fulfilled") drafts.push(outcome.value);
    else notes.push(failureText(`Could not attach ${jobs[index].name}`, outcome.reason));
  });
  return { drafts, notes };
}

function noteFailures(notes: string[]): FailureNotice {
  return { kind: "failure", text: notes.join("; ") };
}

// How long a save runs before its buttons show it.
const savingShownAfterMs = 150;

export function useItemCommands(context: ItemCommandContext) {
  const latest = useRef(context);
  latest.current = context;
  // Held between the press and the answer, whether or not the buttons show it yet.
  const saving = useRef(false);

  const handleDeleteAndNext = useCallback(async () => {
    const { api, editing, items, gapAt, selectedView, change, setStatus, refresh, applyItem, loadMore } =
      latest.current;
    const item = editing.currentItem;
    if (!item || selectedView === "trash") return;
    let open = items.filter((entry) => entry.status !== "deleted");
    const index = open.findIndex((entry) => entry.id === item.id);
    // The last loaded row's next is on the page not loaded yet (before the gap, its page fills the gap).
    if (index >= 0 && (index + 1 >= open.length || index + 1 === gapAt)) {
      const loaded = await loadMore();
      if (loaded) open = loaded.filter((entry) => entry.status !== "deleted");
    }
    const next = index >= 0 && index + 1 < open.length ? open[index + 1] : open[0];
    // A failed delete leaves the item in place; without a status the press
    // would look ignored.
    let deleted: ConsumableItem;
    try {
      deleted = await change(() => api.deleteItem(item.id));
    } catch (error) {
      setStatus(failure("Could not delete the capture", error));
      return;
    }
    setStatus("Deleted and moved on");
    if (!applyItem(item, deleted, next?.id ?? null)) await refresh(selectedView, next?.id ?? null);
  }, []);

  const handleRestore = useCallback(async (item: ConsumableItem) => {
    const { api, change, setStatus, refresh, applyItem } = latest.current;
    let restored: ConsumableItem;
    try {
      restored = await change(() => api.restoreItem(item.id));
    } catch (error) {
      setStatus(failure("Could not restore the capture", error));
      return;
    }
    setStatus(`Restored to ${queueLabel(restored.queueId)}`);
    if (!applyItem(item, restored, null)) await refresh("trash", null);
  }, []);

  const handleSetCurrentItemStarred = useCallback(async (starred: boolean) => {
    const { api, editing, items, selectedView, change, setStatus, refresh, applyItem } = latest.current;
    const item = editing.currentItem;
    if (!item || selectedView === "trash") return;
    const leavesList = selectedView === "starred" && !starred;
    let keep: string | null = item.id;
    if (leavesList) {
      const index = items.findIndex((entry) => entry.id === item.id);
      keep = items[index + 1]?.id ?? (index > 0 ? items[index - 1]?.id : undefined) ?? null;
    }
    try {
      const updated = await change(() => api.setItemStarred(item.id, starred));
      setStatus(starred ? "Starred capture" : "Unstarred capture");
      if (!applyItem(item, updated, keep)) await refresh(selectedView, keep);
    } catch (error) {
      setStatus(failure(starred ? "Could not star the capture" : "Could not unstar the capture", error));
    }
  }, []);

  const handleCurrentItemSpaceChange = useCallback(async (spaceId: string) => {
    const { api, editing, change, setStatus, refresh, closeItemSpacePicker, selectedView, applyItem } = latest.current;
    const item = editing.currentItem;
    if (!item) return;
    try {
      const moved = await change(() => api.updateItemSpace(item.id, spaceId));
      editing.setCurrentItem(moved);
      closeItemSpacePicker();
      setStatus(`Moved to ${moved.spaceName}`);
      if (!applyItem(item, moved, moved.id)) await refresh(selectedView, moved.id);
    } catch (error) {
      setStatus(failure("Could not move the capture", error));
    }
  }, []);

  const handleCurrentItemBodySubmit = useCallback(async (event?: FormEvent) => {
    event?.preventDefault();
    const { api, editing, change, setStatus, setItems, applyItem } = latest.current;
    const item = editing.currentItem;
    // The text as typed, read now: the editor notes every key as it comes.
    const { trimmed, disabled } = editSaveState(item, editing.readEditBody(), editing.editSaving);
    if (!item || !editing.editingCurrentItem || disabled || saving.current) return;
    saving.current = true;
    // A save answers within a frame or two: the disabled buttons show only
    // when it takes longer, for disabling them costs a frame of its own.
    const showSaving = setTimeout(() => editing.setEditSaving(true), savingShownAfterMs);
    try {
      const saved = await change(() => api.updateItemBody(item.id, trimmed));
      editing.setCurrentItem(saved);
      editing.resetEditing();
      setStatus("Updated capture");
      // In place, in the same frame as the closed editor; a body never moves
      // an item between lists, so while a load runs the row is replaced alone.
      if (!applyItem(item, saved, saved.id)) setItems((list) => replaceById(list, saved));
    } catch (error) {
      setStatus(failure("Could not save the capture", error));
    }
    clearTimeout(showSaving);
    saving.current = false;
    editing.setEditSaving(false);
  }, []);

  const handleCurrentItemBodyKeyDown = useCallback(
    (event: KeyboardEvent<HTMLTextAreaElement>) => {
      const { editing } = latest.current;
      currentItemBodyKeyDown(
        event,
        () => void handleCurrentItemBodySubmit(),
        editing.editSaving,
        editing.cancelCurrentItemEdit,
      );
    },
    [handleCurrentItemBodySubmit],
  );

  const attachPrepared = useCallback(async ({ drafts, notes }: Prepared) => {
    const { api, editing, change, setStatus, applyItem, refresh, selectedView } = latest.current;
    const item = editing.currentItem;
    if (!item) return;
    try {
      if (drafts.length > 0) {
        const updated = await change(() => api.attachAssetsToItem(item.id, drafts));
        editing.setCurrentItem(updated);
        setStatus(drafts.length === 1 ? "Attached file" : `Attached ${drafts.length} files`);
        if (notes.length > 0) setStatus(noteFailures(notes));
        if (!applyItem(item, updated, updated.id)) await refresh(selectedView, updated.id);
      } else if (notes.length > 0) {
        setStatus(noteFailures(notes));
      }
    } catch (error) {
      setStatus(failure("Could not attach the file", error));
    }
  }, []);

  const attachFilePathsToCurrentItem = useCallback(
    async (paths: string[]) => {
      const { api, editing, selectedView } = latest.current;
      if (!editing.currentItem || selectedView === "trash" || paths.length === 0) return;
      const prepared = await prepareAll(
        paths.map((path) => ({ name: pathDisplayName(path), prepare: () => api.prepareCaptureAssetFromFile(path) })),
      );
      await attachPrepared(prepared);
    },
    [attachPrepared],
  );

  const attachPastedFilesToCurrentItem = useCallback(
    async (files: File[]) => {
      const { api, editing, selectedView } = latest.current;
      if (!editing.currentItem || selectedView === "trash" || files.length === 0) return;
      const prepared = await prepareAll(
        files.map((file) => ({
          name: file.name,
          prepare: async () => {
            if (file.size > attachmentSizeLimit) throw attachmentSizeLimitText;
            const bytes = await readFileAsBase64(file);
            return api.prepareCaptureAssetFromFileBytes(bytes, file.name);
          },
        })),
      );
      await attachPrepared(prepared);
    },
    [attachPrepared],
  );

  const handleAttachFileToCurrentItem = useCallback(async () => {
    const { api, editing, selectedView, setStatus } = latest.current;
    if (!editing.currentItem || selectedView === "trash") return;
    let paths: string[] | null;
    try {
      paths = await api.chooseCaptureFiles();
    } catch (error) {
      setStatus(failure("Could not attach the file", error));
      return;
    }
    if (!paths || paths.length === 0) return;
    await attachFilePathsToCurrentItem(paths);
  }, [attachFilePathsToCurrentItem]);

  const handleDetachItemAsset = useCallback(async (asset: ItemAsset) => {
    const { api, editing, change, setStatus, applyItem, refresh, selectedView } = latest.current;
    const item = editing.currentItem;
    if (!item || selectedView === "trash") return;
    try {
      const updated = await change(() => api.detachItemAsset(item.id, asset.id));
      editing.setCurrentItem(updated);
      setStatus(`Removed ${asset.filename}`);
      if (!applyItem(item, updated, updated.id)) await refresh(selectedView, updated.id);
    } catch (error) {
      setStatus(failure(`Could not remove ${asset.filename}`, error, "attachment"));
    }
  }, []);

  const handleOpenItemAsset = useCallback(async (asset: ItemAsset) => {
    try {
      await latest.current.api.openItemAsset(asset);
    } catch (error) {
      latest.current.setStatus(failure(`Could not open ${asset.filename}`, error, "attachment"));
    }
  }, []);

  const handleItemDragEnd = useCallback(async ({ active, over }: DragOutcome) => {
    const { api, selectedView, selectedSpaceId, setItems, change, setStatus, refresh, editing, loadRest } =
      latest.current;
    if (!over || over.id === active.id || selectedView === "trash" || selectedView === "starred") return;
    // The store orders the whole queue: the rows beyond the loaded pages go too.
    const items = (await loadRest()) as ConsumableItem[];
    const next = moveItemById(items, String(active.id), String(over.id));
    if (next.every((item, index) => item.id === items[index]?.id)) return;
    setItems(() => next);
    const keep = editing.currentItem?.id ?? String(active.id);
    try {
      await change(() =>
        api.reorderItems(
          selectedView,
          selectedSpaceId,
          next.map((item) => item.id),
        ),
      );
      setStatus("Capture order saved");
    } catch (error) {
      setStatus(failure("Could not save the capture order", error));
    }
    await refresh(selectedView, keep);
  }, []);

  const handleOpenSearchResult = useCallback(async (result: ConsumableItem) => {
    const { clearSearch, selectedView, openSearchResultQueue, editing, closeItemSpacePicker, refresh } = latest.current;
    clearSearch();
    openSearchResultQueue(result.queueId, result.queueId !== selectedView ? result.id : null);
    editing.setCurrentItem(result);
    closeItemSpacePicker();
    editing.resetEditing();
    await refresh(result.queueId, result.id);
  }, []);

  return {
    handleDeleteAndNext,
    handleRestore,
    handleSetCurrentItemStarred,
    handleCurrentItemSpaceChange,
    handleCurrentItemBodySubmit,
    handleCurrentItemBodyKeyDown,
    handleAttachFileToCurrentItem,
    attachFilePathsToCurrentItem,
    attachPastedFilesToCurrentItem,
    handleDetachItemAsset,
    handleOpenItemAsset,
    handleItemDragEnd,
    handleOpenSearchResult,
  };
}

export type ItemCommands = ReturnType<typeof useItemCommands>;
