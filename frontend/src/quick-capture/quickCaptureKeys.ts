import type { KeyboardEvent } from "react";
import { isEditableTarget } from "../spaces/shortcutKeys";
import { isComposing } from "../workbench/useCurrentItemEditing";
import { spaceForKey } from "./spaceKeys";
import type { ToolDock } from "./useToolDock";
import type { QuickCaptureSpaces } from "./useQuickCaptureSpaces";

export interface QuickCaptureKeysInput {
  isApplePlatform: boolean;
  spaces: QuickCaptureSpaces;
  dock: ToolDock;
  // Ctrl+V also asks the host's clipboard, for an image the page's paste lacks.
  schedulePasteFallback: () => void;
  save: () => void;
  hide: () => void;
}

// The form's keys, seen before its fields: a Space key outside a text field
// picks a Space, Ctrl+V arms the paste fallback, Escape closes an open menu.
// The text box's own: Enter saves (Shift+Enter breaks the line), Escape hides.
export function quickCaptureKeys({
  isApplePlatform,
  spaces,
  dock,
  schedulePasteFallback,
  save,
  hide,
}: QuickCaptureKeysInput) {
  const onFormKeyDownCapture = (event: KeyboardEvent<HTMLFormElement>) => {
    if (!spaces.spaceSwitcherOpen && !isEditableTarget(event.target)) {
      const picked = spaceForKey(event.nativeEvent, {
        isApplePlatform,
        pinnedSpaceIds: spaces.pinnedSpaceIds,
        activeSpaces: spaces.activeSpaces,
        selectedSpaceId: spaces.selectedSpaceId,
      });
      if (picked !== null) {
        if (picked.spaceId !== null) {
          event.preventDefault();
          event.stopPropagation();
          spaces.handleSelectSpace(picked.spaceId);
        }
        return;
      }
    }
    if ((event.key === "v" || event.key === "V") && (event.ctrlKey || event.metaKey) && !event.altKey) {
      schedulePasteFallback();
      return;
    }
    if (event.key === "Escape" && (dock.modeMenuOpen || spaces.spaceSwitcherOpen)) {
      event.preventDefault();
      event.stopPropagation();
      dock.setModeMenuOpen(false);
      spaces.setSpaceSwitcherOpen(false);
      dock.modeButtonRef.current?.focus();
    }
  };

  const onBodyKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (isComposing(event)) return;
    if (event.key === "Enter" && !event.shiftKey) {
      event.preventDefault();
      save();
    } else if (event.key === "Escape") {
      event.preventDefault();
      hide();
    }
  };

  return { onFormKeyDownCapture, onBodyKeyDown };
}
