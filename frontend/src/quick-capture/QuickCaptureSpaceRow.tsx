import type { ReactNode } from "react";
import { ChevronDown } from "lucide-react";
import { QuickCaptureSpaceSwitcher } from "./QuickCaptureSpaceSwitcher";
import type { QuickCaptureSpaces } from "./useQuickCaptureSpaces";

export interface QuickCaptureSpaceRowProps {
  spaces: QuickCaptureSpaces;
  // The form's error line, shown inside the open switcher, which covers it.
  errorLine: ReactNode;
}

// The chosen Space's pill and, while open, the switcher that picks or makes one.
export function QuickCaptureSpaceRow({ spaces, errorLine }: QuickCaptureSpaceRowProps) {
  const { selectedSpace, spaceSwitcherOpen: open } = spaces;
  return (
    <div className={open ? "quick-capture-space-row open" : "quick-capture-space-row"}>
      <button
        type="button"
        className="quick-capture-space-pill"
        aria-label={selectedSpace ? `Space: ${selectedSpace.name}` : "Space"}
        aria-expanded={open}
        onClick={() => spaces.setSpaceSwitcherOpen((shown) => !shown)}
      >
        <span className="quick-capture-space-name">{selectedSpace?.name ?? "General"}</span>
        <ChevronDown size={13} aria-hidden="true" />
      </button>
      {open ? (
        <QuickCaptureSpaceSwitcher
          groups={spaces.groupedSpaces}
          pinnedSpaceIds={spaces.pinnedSpaceIds}
          selectedSpaceId={spaces.selectedSpaceId}
          search={spaces.spaceSearch}
          onSearchChange={spaces.setSpaceSearch}
          onSelect={spaces.handleSelectSpace}
          spaceTypes={spaces.spaceTypes}
          newSpaceName={spaces.newSpaceName}
          onNewSpaceNameChange={spaces.setNewSpaceName}
          newSpaceTypeId={spaces.newSpaceTypeId}
          onNewSpaceTypeChange={spaces.setNewSpaceTypeId}
          newSpaceRef={spaces.newSpaceRef}
          onCreate={() => void spaces.requestCreateSpace()}
          error={errorLine}
        />
      ) : null}
    </div>
  );
}
