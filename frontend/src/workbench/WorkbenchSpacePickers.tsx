import { useCallback, useMemo, type Dispatch, type RefObject } from "react";
import { SpaceFilterButton } from "../spaces/SpaceFilterButton";
import type { SpaceManagementController } from "../spaces/useSpaceManagement";
import { ItemSpaceFloating, spaceFilterLabel } from "./ItemSpaceFloating";
import { SpaceFilterFloating } from "./SpaceFilterFloating";
import type { useSpacePickers } from "./useSpacePickers";
import type { WorkbenchAction } from "./workbenchState";

export interface WorkbenchSpacePickersInput {
  pickers: ReturnType<typeof useSpacePickers>;
  filterWrapperRef: RefObject<HTMLDivElement | null>;
  filterButtonRef: RefObject<HTMLButtonElement | null>;
  itemSpaceButtonRef: RefObject<HTMLButtonElement | null>;
  activeSpaces: Space[];
  activeSpaceTypes: SpaceType[];
  capturePreferences: CapturePreferences;
  selectedSpaceId: string | null;
  selectedSpaceTypeId: string | null;
  currentItem: ConsumableItem | null;
  spaceManagement: Pick<SpaceManagementController, "setNewSpaceName" | "handleOpenSpaceManagement">;
  dispatch: Dispatch<WorkbenchAction>;
  onMoveCurrentItem: (spaceId: string) => void;
}

// The Space filter's button and picker and the current item's Space picker,
// as the workbench places them.
export function useWorkbenchSpacePickers({
  pickers,
  filterWrapperRef,
  filterButtonRef,
  itemSpaceButtonRef,
  activeSpaces,
  activeSpaceTypes,
  capturePreferences,
  selectedSpaceId,
  selectedSpaceTypeId,
  currentItem,
  spaceManagement,
  dispatch,
  onMoveCurrentItem,
}: WorkbenchSpacePickersInput) {
  const { setNewSpaceName } = spaceManagement;
  const { closeSpaceFilterPicker } = pickers;
  const handleFilterOutsidePress = useCallback(() => {
    setNewSpaceName("");
    closeSpaceFilterPicker();
  }, [setNewSpaceName, closeSpaceFilterPicker]);
  // Under a Space Type filter the picker offers that type's Spaces.
  const filterSpaces = useMemo(
    () =>
      selectedSpaceTypeId ? activeSpaces.filter((space) => space.spaceTypeId === selectedSpaceTypeId) : activeSpaces,
    [activeSpaces, selectedSpaceTypeId],
  );

  const filterPicker = pickers.spaceFilterPickerOpen ? (
    <SpaceFilterFloating
      anchorRef={filterWrapperRef}
      activeSpaces={filterSpaces}
      spaceTypes={activeSpaceTypes}
      capturePreferences={capturePreferences}
      selectedSpaceId={selectedSpaceId}
      selectedSpaceTypeId={selectedSpaceTypeId}
      search={pickers.spaceFilterSearch}
      setSearch={pickers.setSpaceFilterSearch}
      dispatch={dispatch}
      onDone={pickers.closeSpaceFilterPickerToButton}
      onOutsidePress={handleFilterOutsidePress}
      onOpenManage={() => spaceManagement.handleOpenSpaceManagement("manage")}
    />
  ) : null;

  const itemPicker =
    pickers.itemSpacePickerOpen && currentItem ? (
      <ItemSpaceFloating
        anchorRef={itemSpaceButtonRef}
        item={currentItem}
        activeSpaces={activeSpaces}
        spaceTypes={activeSpaceTypes}
        search={pickers.itemSpaceSearch}
        setSearch={pickers.setItemSpaceSearch}
        onMove={onMoveCurrentItem}
        onClose={pickers.closeItemSpacePicker}
      />
    ) : null;

  const filterControls = (
    <SpaceFilterButton
      filtered={selectedSpaceId !== null || selectedSpaceTypeId !== null}
      open={pickers.spaceFilterPickerOpen}
      label={spaceFilterLabel(activeSpaces, activeSpaceTypes, selectedSpaceId, selectedSpaceTypeId)}
      wrapperRef={filterWrapperRef}
      buttonRef={filterButtonRef}
      onToggle={pickers.toggleSpaceFilterPicker}
      onClear={() => dispatch({ type: "clearSpaceFilters" })}
    />
  );

  return { filterPicker, itemPicker, filterControls };
}
