import type { ReactNode, RefObject } from "react";
import { Plus, Search } from "lucide-react";
import { spaceSlot, type PinnedSlots, type SpaceGroup } from "../spaces/spaceHelpers";
import { isComposing } from "../workbench/useCurrentItemEditing";

export interface QuickCaptureSpaceSwitcherProps {
  groups: readonly SpaceGroup[];
  pinnedSpaceIds: PinnedSlots;
  selectedSpaceId: string;
  search: string;
  onSearchChange: (text: string) => void;
  onSelect: (spaceId: string) => void;
  spaceTypes: readonly SpaceType[];
  newSpaceName: string;
  onNewSpaceNameChange: (name: string) => void;
  newSpaceTypeId: string;
  onNewSpaceTypeChange: (spaceTypeId: string) => void;
  newSpaceRef: RefObject<HTMLInputElement | null>;
  onCreate: () => void;
  // The form's error line: the open switcher covers the form's own.
  error: ReactNode;
}

// The quick-capture Space switcher: search (Enter takes the first match), the
// grouped Spaces with their slot numbers, and a new Space of a chosen type.
export function QuickCaptureSpaceSwitcher(props: QuickCaptureSpaceSwitcherProps) {
  const { groups, pinnedSpaceIds, selectedSpaceId, onSelect } = props;
  const firstMatch = groups[0]?.spaces[0] ?? null;
  return (
    <div role="dialog" aria-label="Space switcher" className="quick-capture-space-switcher">
      <label className="quick-capture-space-search field-shell">
        <Search size={14} aria-hidden="true" />
        <input
          type="search"
          aria-label="Search Spaces"
          placeholder="Search Spaces"
          autoFocus
          value={props.search}
          onChange={(event) => props.onSearchChange(event.target.value)}
          onKeyDown={(event) => {
            if (event.key !== "Enter" || isComposing(event)) return;
            event.preventDefault();
            event.stopPropagation();
            if (firstMatch) onSelect(firstMatch.id);
          }}
        />
      </label>
      <div className="quick-capture-space-groups">
        {groups.length === 0 ? <p className="quick-capture-space-empty">No Spaces</p> : null}
        {groups.map((group) => (
          <section key={group.spaceType.id} className="quick-capture-space-group">
            <h2>{group.spaceType.name}</h2>
            {group.spaces.map((space) => {
              const slot = spaceSlot(pinnedSpaceIds, space.id);
              return (
                <button
                  key={space.id}
                  type="button"
                  className={
                    space.id === selectedSpaceId ? "quick-capture-space-option selected" : "quick-capture-space-option"
                  }
                  onClick={() => onSelect(space.id)}
                >
                  <span>{space.name}</span>
                  {slot >= 0 ? <kbd>{slot + 1}</kbd> : null}
                </button>
              );
            })}
          </section>
        ))}
      </div>
      <div className="quick-capture-space-create">
        <input
          ref={props.newSpaceRef}
          aria-label="New Space"
          placeholder="New Space"
          value={props.newSpaceName}
          onChange={(event) => props.onNewSpaceNameChange(event.target.value)}
          onKeyDown={(event) => {
            if (event.key !== "Enter" || isComposing(event)) return;
            event.preventDefault();
            event.stopPropagation();
            props.onCreate();
          }}
        />
        <select
          aria-label="Space Type"
          value={props.newSpaceTypeId}
          onChange={(event) => props.onNewSpaceTypeChange(event.target.value)}
        >
          {props.spaceTypes.map((type) => (
            <option key={type.id} value={type.id}>
              {type.name}
            </option>
          ))}
        </select>
        <button
          type="button"
          className="icon-button"
          aria-label="Create Space"
          disabled={props.newSpaceName.trim() === ""}
          onClick={props.onCreate}
        >
          <Plus size={15} aria-hidden="true" />
        </button>
      </div>
      {props.error}
    </div>
  );
}
