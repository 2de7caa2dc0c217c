import type { Dispatch, RefObject } from "react";
import { SpacePicker } from "../spaces/SpacePicker";
import { FloatingPicker } from "./FloatingPicker";
import type { WorkbenchAction } from "./workbenchState";

export interface SpaceFilterFloatingProps {
  anchorRef: RefObject<HTMLElement | null>;
  activeSpaces: readonly Space[];
  spaceTypes: readonly SpaceType[];
  capturePreferences: CapturePreferences;
  selectedSpaceId: string | null;
  selectedSpaceTypeId: string | null;
  search: string;
  setSearch: (text: string) => void;
  dispatch: Dispatch<WorkbenchAction>;
  // Closes the picker and gives the focus back to the filter button.
  onDone: () => void;
  onOutsidePress: () => void;
  onOpenManage: () => void;
}

// The list panel's Space filter picker: a Space, a Space Type or no filter.
export function SpaceFilterFloating(props: SpaceFilterFloatingProps) {
  const { dispatch, setSearch, onDone } = props;
  return (
    <FloatingPicker
      anchorRef={props.anchorRef}
      className="workbench-space-filter-floating space-filter-floating"
      onOutsidePress={props.onOutsidePress}
    >
      <SpacePicker
        ariaLabel="Space filters picker"
        activeSpaces={props.activeSpaces}
        spaceTypes={props.spaceTypes}
        capturePreferences={props.capturePreferences}
        selectedSpaceId={props.selectedSpaceId}
        selectedSpaceTypeId={props.selectedSpaceTypeId}
        searchValue={props.search}
        showSearch
        onSearchChange={setSearch}
        autoFocusSearch
        showSpaceTypeFilter
        onSelectSpaceType={(spaceTypeId) => {
          dispatch({ type: "selectSpaceTypeFilter", spaceTypeId });
          setSearch("");
        }}
        onClearFilters={() => {
          dispatch({ type: "clearSpaceFilters" });
          setSearch("");
        }}
        onSelect={(spaceId) => {
          dispatch({ type: "selectSpaceFilter", spaceId });
          onDone();
        }}
        onOpenManage={props.onOpenManage}
        onCancel={onDone}
      />
    </FloatingPicker>
  );
}
