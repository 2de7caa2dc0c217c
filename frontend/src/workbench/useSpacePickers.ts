import { useCallback, useState, type RefObject } from "react";

// The workbench's two Space pickers, the filter's and the current item's: at
// most one is open, and each starts with an empty search.
export function useSpacePickers(filterButtonRef: RefObject<HTMLButtonElement | null>) {
  const [spaceFilterPickerOpen, setSpaceFilterPickerOpen] = useState(false);
  const [spaceFilterSearch, setSpaceFilterSearch] = useState("");
  const [itemSpacePickerOpen, setItemSpacePickerOpen] = useState(false);
  const [itemSpaceSearch, setItemSpaceSearch] = useState("");

  const closeSpaceFilterPicker = useCallback(() => {
    setSpaceFilterSearch("");
    setSpaceFilterPickerOpen(false);
  }, []);
  // Closed from inside (a choice, Escape): the focus goes back to the filter
  // button instead of falling to the page with the picker.
  const closeSpaceFilterPickerToButton = useCallback(() => {
    closeSpaceFilterPicker();
    filterButtonRef.current?.focus();
  }, [closeSpaceFilterPicker, filterButtonRef]);
  const closeItemSpacePicker = useCallback(() => {
    setItemSpaceSearch("");
    setItemSpacePickerOpen(false);
  }, []);
  const closeSpacePickers = useCallback(() => {
    closeSpaceFilterPicker();
    closeItemSpacePicker();
  }, [closeSpaceFilterPicker, closeItemSpacePicker]);
  const toggleSpaceFilterPicker = useCallback(() => {
    if (spaceFilterPickerOpen) return closeSpaceFilterPicker();
    closeItemSpacePicker();
    setSpaceFilterSearch("");
    setSpaceFilterPickerOpen(true);
  }, [spaceFilterPickerOpen, closeSpaceFilterPicker, closeItemSpacePicker]);
  const toggleItemSpacePicker = useCallback(() => {
    if (itemSpacePickerOpen) return closeItemSpacePicker();
    closeSpaceFilterPicker();
    setItemSpaceSearch("");
    setItemSpacePickerOpen(true);
  }, [itemSpacePickerOpen, closeSpaceFilterPicker, closeItemSpacePicker]);

  return {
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
  };
}
