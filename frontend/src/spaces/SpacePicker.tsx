import { useEffect, useMemo, useRef, type KeyboardEvent } from "react";
import { Plus, Search, Settings, X } from "lucide-react";
import { firstSelectableSpace, groupSpaces, normalizePinnedSlots, spaceSlot } from "./spaceHelpers";

export interface SpacePickerProps {
  activeSpaces: readonly Space[];
  spaceTypes?: readonly SpaceType[];
  capturePreferences?: CapturePreferences | null;
  selectedSpaceId?: string | null;
  selectedSpaceTypeId?: string | null;
  searchValue?: string;
  showSearch?: boolean;
  onSearchChange?: (text: string) => void;
  autoFocusSearch?: boolean;
  showSpaceTypeFilter?: boolean;
  onSelectSpaceType?: (spaceTypeId: string | null) => void;
  onClearFilters?: () => void;
  allowAllSpaces?: boolean;
  onOpenCreate?: () => void;
  onOpenManage?: () => void;
  onSelect: (spaceId: string | null) => void;
  onCancel: () => void;
  ariaLabel?: string;
}

function cls(...names: Array<string | false | null | undefined>): string {
  return names.filter(Boolean).join(" ");
}

export function SpacePicker({
  activeSpaces,
  spaceTypes = [],
  capturePreferences,
  selectedSpaceId = null,
  selectedSpaceTypeId = null,
  searchValue = "",
  showSearch = false,
  onSearchChange,
  autoFocusSearch = false,
  showSpaceTypeFilter = false,
  onSelectSpaceType,
  onClearFilters,
  allowAllSpaces = false,
  onOpenCreate,
  onOpenManage,
  onSelect,
  onCancel,
  ariaLabel,
}: SpacePickerProps) {
  const searchRef = useRef<HTMLInputElement>(null);
  const slots = capturePreferences ? normalizePinnedSlots(capturePreferences.pinnedSpaceIds) : null;
  const groups = useMemo(
    () =>
      groupSpaces({
        spaces: activeSpaces,
        spaceTypes,
        spaceTypeId: selectedSpaceTypeId,
        query: searchValue,
        pinnedSpaceIds: capturePreferences?.pinnedSpaceIds ?? null,
      }),
    [activeSpaces, spaceTypes, selectedSpaceTypeId, searchValue, capturePreferences],
  );

  useEffect(() => {
    if (autoFocusSearch && showSearch) searchRef.current?.focus();
  }, [autoFocusSearch, showSearch]);

  const handleKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === "Escape") {
      event.preventDefault();
      onCancel();
    }
  };
  const handleSearchKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key !== "Enter") return;
    const first = firstSelectableSpace(groups);
    if (!first) return;
    event.preventDefault();
    event.stopPropagation();
    onSelect(first.id);
  };

  // The Clear button goes away once pressed; the focus moves to the search
  // (else the picker itself) so it never falls to the page and Escape still closes.
  const rootRef = useRef<HTMLDivElement>(null);
  const handleClear = () => {
    onClearFilters?.();
    (searchRef.current ?? rootRef.current)?.focus();
  };

  const clearOffered =
    onClearFilters && (selectedSpaceId !== null || selectedSpaceTypeId !== null || searchValue !== "");

  return (
    <div
      ref={rootRef}
      role="dialog"
      className="space-picker"
      aria-label={ariaLabel}
      tabIndex={-1}
      onKeyDown={handleKeyDown}
    >
      {showSpaceTypeFilter ? (
        <section className="space-picker-type-filter" aria-label="Space Type choices">
          <div className="space-picker-type-heading">
            <span>Space Type</span>
            {clearOffered ? (
              <button type="button" className="space-picker-clear-button" onClick={handleClear}>
                <X size={13} aria-hidden="true" />
                Clear filters
              </button>
            ) : null}
          </div>
          <div className="space-picker-type-grid">
            <button
              type="button"
              className={cls("space-picker-type-option", selectedSpaceTypeId === null && "selected")}
              aria-label="All Space Types"
              onClick={() => onSelectSpaceType?.(null)}
            >
              All
            </button>
            {spaceTypes.map((type) => (
              <button
                key={type.id}
                type="button"
                className={cls("space-picker-type-option", selectedSpaceTypeId === type.id && "selected")}
                onClick={() => onSelectSpaceType?.(type.id)}
              >
                {type.name}
              </button>
            ))}
          </div>
        </section>
      ) : null}
      {showSearch ? (
        <label className="space-picker-search field-shell">
          <Search size={14} aria-hidden="true" />
          <input
            ref={searchRef}
            type="search"
            aria-label="Search Spaces"
            placeholder="Search Spaces"
            value={searchValue}
            onChange={(event) => onSearchChange?.(event.target.value)}
            onKeyDown={handleSearchKeyDown}
          />
        </label>
      ) : null}
      {allowAllSpaces ? (
        <button
          type="button"
          className={cls("space-picker-option", selectedSpaceId === null && "selected")}
          onClick={() => onSelect(null)}
        >
          All Spaces
        </button>
      ) : null}
      {groups.map((group) => (
        <section key={group.spaceType.id} className="space-picker-group" aria-label={group.spaceType.name}>
          <h3>{group.spaceType.name}</h3>
          {group.spaces.map((space) => {
            const archived = space.status !== "active";
            const selected = space.id === selectedSpaceId;
            const slot = slots ? spaceSlot(slots, space.id) : -1;
            return (
              <div key={space.id} className={cls("space-picker-row", selected && "selected", archived && "archived")}>
                <button
                  type="button"
                  className={cls("space-picker-option", selected && "selected")}
                  disabled={archived}
                  onClick={() => onSelect(space.id)}
                >
                  <span className="space-picker-name">{space.name}</span>
                  {slot >= 0 ? <span className="space-picker-tag">Slot {slot + 1}</span> : null}
                  {archived ? <span className="space-picker-tag">Archived</span> : null}
                </button>
              </div>
            );
          })}
        </section>
      ))}
      {onOpenCreate || onOpenManage ? (
        <div className="space-picker-footer">
          {onOpenCreate ? (
            <button type="button" className="space-picker-create-button" onClick={onOpenCreate}>
              <Plus size={14} aria-hidden="true" />
              New Space
            </button>
          ) : null}
          {onOpenManage ? (
            <button type="button" className="space-picker-manage-toggle" onClick={onOpenManage}>
              <Settings size={14} aria-hidden="true" />
              Manage Spaces
            </button>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}
