import { useCallback } from "react";
import type { DragEndEvent } from "@dnd-kit/core";
import type { CurrentItemEditing } from "./useCurrentItemEditing";
import type { useItemCommands } from "./useItemCommands";

// The list's and the current item's handlers, stable across renders, so a
// selection re-renders only the rows whose selection changed.
export function useQueuePanelHandlers(
  editing: Pick<CurrentItemEditing, "setCurrentItem" | "resetEditing" | "startCurrentItemEdit">,
  commands: Pick<ReturnType<typeof useItemCommands>, "handleOpenSearchResult" | "handleItemDragEnd">,
  closeItemSpacePicker: () => void,
) {
  const { setCurrentItem, resetEditing, startCurrentItemEdit } = editing;
  const selectItem = useCallback(
    (item: ConsumableItem) => {
      setCurrentItem(item);
      closeItemSpacePicker();
      resetEditing();
    },
    [setCurrentItem, closeItemSpacePicker, resetEditing],
  );
  const { handleOpenSearchResult, handleItemDragEnd } = commands;
  const openSearchResult = useCallback(
    (result: ConsumableItem) => void handleOpenSearchResult(result),
    [handleOpenSearchResult],
  );
  const dragEnd = useCallback(
    (event: DragEndEvent) => void handleItemDragEnd(event).catch(() => undefined),
    [handleItemDragEnd],
  );
  const startEdit = () => {
    closeItemSpacePicker();
    startCurrentItemEdit();
  };
  return { selectItem, openSearchResult, dragEnd, startEdit };
}
