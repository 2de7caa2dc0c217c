import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import type { ItemView } from "../bridge/commands";
import { itemBodyLimitMessage } from "../lib/itemBody";

export interface CurrentItemEditing {
  currentItem: ConsumableItem | null;
  setCurrentItem: (item: ConsumableItem | null) => void;
  editingItemId: string | null;
  // The text the editor opens with. The editor holds what is typed and
  // notes it with `setEditBody`, which renders nothing: a key that rendered
  // the workbench took longer than a fast typist's next one, and a click on
  // Save overtook the keys queued meanwhile.
  editBody: string;
  setEditBody: (text: string) => void;
  readEditBody: () => string;
  editSaving: boolean;
  setEditSaving: (saving: boolean) => void;
  editingCurrentItem: boolean;
  startCurrentItemEdit: () => void;
  cancelCurrentItemEdit: () => void;
  resetEditing: () => void;
}

export function useCurrentItemEditing(selectedView: ItemView): CurrentItemEditing {
  const [currentItem, setCurrentItem] = useState<ConsumableItem | null>(null);
  const [editingItemId, setEditingItemId] = useState<string | null>(null);
  const [editBody, setEditBodyShown] = useState("");
  const typed = useRef("");
  const [editSaving, setEditSaving] = useState(false);

  const resetEditing = useCallback(() => {
    setEditingItemId(null);
    setEditBodyShown("");
    typed.current = "";
    setEditSaving(false);
  }, []);
  const setEditBody = useCallback((text: string) => {
    typed.current = text;
  }, []);
  const readEditBody = useCallback(() => typed.current, []);

  const currentId = currentItem?.id ?? null;
  const shownEdit = useRef({ editingItemId, editBody, editSaving });
  shownEdit.current = { editingItemId, editBody, editSaving };
  useEffect(() => {
    // With no edit open there is nothing to reset, and setting the same
    // values would still render the workbench again after every switch.
    const { editingItemId: editing, editBody: body, editSaving: saving } = shownEdit.current;
    if (editing === null && body === "" && !saving && typed.current === "") return;
    resetEditing();
  }, [currentId, selectedView, resetEditing]);

  const startCurrentItemEdit = useCallback(() => {
    if (!currentItem) return;
    setEditingItemId(currentItem.id);
    setEditBodyShown(currentItem.body);
    typed.current = currentItem.body;
  }, [currentItem]);

  const editingCurrentItem = currentItem !== null && currentItem.id === editingItemId && selectedView !== "trash";

  return {
    currentItem,
    setCurrentItem,
    editingItemId,
    editBody,
    setEditBody,
    readEditBody,
    editSaving,
    setEditSaving,
    editingCurrentItem,
    startCurrentItemEdit,
    cancelCurrentItemEdit: resetEditing,
    resetEditing,
  };
}

// Whether a typed body may be saved over `item`'s, and why not: over the
// store's limit (`limit` says so), empty, or unchanged.
export function editSaveState(item: ConsumableItem | null, text: string, saving: boolean) {
  const trimmed = text.trim();
  const limit = itemBodyLimitMessage(text);
  const disabled = !item || saving || trimmed === "" || trimmed === item.body || limit !== null;
  return { trimmed, limit, disabled };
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
