import type { RefObject } from "react";
import { ChevronDown, ListFilter, X } from "lucide-react";

export interface SpaceFilterButtonProps {
  filtered: boolean;
  open: boolean;
  label: string | null;
  wrapperRef: RefObject<HTMLDivElement | null>;
  buttonRef: RefObject<HTMLButtonElement | null>;
  onToggle: () => void;
  // Back to every Space; offered while a filter is on.
  onClear?: () => void;
}

export function SpaceFilterButton({
  filtered,
  open,
  label,
  wrapperRef,
  buttonRef,
  onToggle,
  onClear,
}: SpaceFilterButtonProps) {
  const wrapperClass = ["space-filter-wrapper", filtered ? "filtered" : "default", open && "open"]
    .filter(Boolean)
    .join(" ");
  return (
    <div ref={wrapperRef} className={wrapperClass}>
      <button
        ref={buttonRef}
        type="button"
        className={filtered ? "space-filter-button active" : "space-filter-button"}
        aria-expanded={open}
        aria-label={filtered && label ? `Space filters: ${label}` : "Space filters"}
        // No tooltip while the picker is open: it would cover the picker it describes.
        title={
          open
            ? undefined
            : filtered && label
              ? `Showing ${label}: choose another Space Type or Space`
              : "Filter by Space Type or Space"
        }
        onClick={onToggle}
      >
        <ListFilter size={15} aria-hidden="true" />
        {filtered && label ? <span className="space-filter-label">{label}</span> : null}
        <ChevronDown className="space-filter-chevron" size={13} aria-hidden="true" />
      </button>
      {filtered && onClear ? (
        <button
          type="button"
          className="space-filter-clear"
          aria-label="Show all Spaces"
          title="Show all Spaces"
          onClick={onClear}
        >
          <X size={13} aria-hidden="true" />
        </button>
      ) : null}
    </div>
  );
}
