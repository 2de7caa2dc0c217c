import { useCallback, useEffect, useMemo, useState, type KeyboardEvent } from "react";
import type { ItemView } from "../bridge/commands";
import { itemBodyLimitMessage } from "../lib/itemBody";

export interface CurrentItemEditing {
  currentItem: ConsumableItem | null;
  setCurrentItem: (item: ConsumableItem | null) => void;
  editingItemId: string | null;
  editBody: string;
  setEditBody: (text: string) => void;
  editSaving: boolean;
  setEditSaving: (saving: boolean) => void;
  editingCurrentItem: boolean;
  trimmedEditBody: string;
  // Set while the text is over the store's limit: the save would be refused.
  editBodyLimit: string | null;
  editSaveDisabled: boolean;
  startCurrentItemEdit: () => void;
  cancelCurrentItemEdit: () => void;
  resetEditing: () => void;
}

export function useCurrentItemEditing(selectedView: ItemView): CurrentItemEditing {
  const [currentItem, setCurrentItem] = useState<ConsumableItem | null>(null);
  const [editingItemId, setEditingItemId] = useState<string | null>(null);
  const [editBody, setEditBody] = useState("");
  const [editSaving, setEditSaving] = useState(false);

  const resetEditing = useCallback(() => {
    setEditingItemId(null);
    setEditBody("");
    setEditSaving(false);
  }, []);

  const currentId = currentItem?.id ?? null;
  useEffect(() => {
    resetEditing();
  }, [currentId, selectedView, resetEditing]);

  const startCurrentItemEdit = useCallback(() => {
    if (!currentItem) return;
    setEditingItemId(currentItem.id);
    setEditBody(currentItem.body);
  }, [currentItem]);

  const editingCurrentItem = currentItem !== null && currentItem.id === editingItemId && selectedView !== "trash";
  const trimmedEditBody = editBody.trim();
  const editBodyLimit = useMemo(() => itemBodyLimitMessage(editBody), [editBody]);
  const editSaveDisabled =
    !currentItem ||
    !editingCurrentItem ||
    editSaving ||
    trimmedEditBody === "" ||
    trimmedEditBody === currentItem.body ||
    editBodyLimit !== null;

  return {
    currentItem,
    setCurrentItem,
    editingItemId,
    editBody,
    setEditBody,
    editSaving,
    setEditSaving,
    editingCurrentItem,
    trimmedEditBody,
    editBodyLimit,
    editSaveDisabled,
    startCurrentItemEdit,
    cancelCurrentItemEdit: resetEditing,
    resetEditing,
  };
}

// Enter during input-method composition belongs to the composition.
export function isComposing(event: KeyboardEvent | globalThis.KeyboardEvent): boolean {
  const native = "nativeEvent" in event ? event.nativeEvent : event;
  return native.isComposing || native.keyCode === 229;
}

// Ctrl+Enter or Cmd+Enter saves; Escape drops the edit unless a save runs.
export function currentItemBodyKeyDown(
  event: KeyboardEvent<HTMLTextAreaElement>,
  submit: () => void,
  editSaving: boolean,
  cancel: () => void,
): void {
  if (isComposing(event)) return;
  if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
    event.preventDefault();
    submit();
  } else if (event.key === "Escape") {
    event.preventDefault();
    if (!editSaving) cancel();
  }
}
