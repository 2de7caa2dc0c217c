import type { RefObject } from "react";
import { SpacePicker } from "../spaces/SpacePicker";
import { FloatingPicker } from "./FloatingPicker";

export interface ItemSpaceFloatingProps {
  anchorRef: RefObject<HTMLElement | null>;
  item: ConsumableItem;
  activeSpaces: readonly Space[];
  spaceTypes: readonly SpaceType[];
  search: string;
  setSearch: (text: string) => void;
  onMove: (spaceId: string) => void;
  onClose: () => void;
}

// The current item's Space picker: choosing a Space moves the item there.
export function ItemSpaceFloating(props: ItemSpaceFloatingProps) {
  const { onMove } = props;
  return (
    <FloatingPicker anchorRef={props.anchorRef} className="current-item-space-floating" onOutsidePress={props.onClose}>
      <SpacePicker
        ariaLabel="Current item Space picker"
        activeSpaces={props.activeSpaces}
        spaceTypes={props.spaceTypes}
        selectedSpaceId={props.item.spaceId}
        searchValue={props.search}
        showSearch
        onSearchChange={props.setSearch}
        autoFocusSearch
        onSelect={(spaceId) => {
          if (spaceId) onMove(spaceId);
        }}
        onCancel={props.onClose}
      />
    </FloatingPicker>
  );
}

// The filter button's label: the filtering Space, else the Space Type, else none.
export function spaceFilterLabel(
  activeSpaces: readonly Space[],
  activeSpaceTypes: readonly SpaceType[],
  selectedSpaceId: string | null,
  selectedSpaceTypeId: string | null,
): string | null {
  if (selectedSpaceId !== null) {
    return activeSpaces.find((space) => space.id === selectedSpaceId)?.name ?? "All Spaces";
  }
  if (selectedSpaceTypeId !== null) {
    return activeSpaceTypes.find((type) => type.id === selectedSpaceTypeId)?.name ?? "All Space Types";
  }
  return null;
}
