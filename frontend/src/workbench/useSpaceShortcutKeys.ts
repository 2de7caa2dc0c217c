import { useEffect } from "react";
import { useLatest } from "../lib/useLatest";
import { isEditableTarget, neighbourKeyStep, neighbourSpace, slotKeyIndex } from "../spaces/shortcutKeys";

export interface SpaceShortcutKeysInput {
  activeSpaces: readonly Space[];
  pinnedSpaceIds: ReadonlyArray<string | null>;
  selectedSpaceId: string | null;
  // A picker or a dialog is open: the keys belong to it.
  blocked: boolean;
  isApplePlatform: boolean;
  onChoose: (space: Space) => void;
}

// The workbench's Space keys: the primary modifier with 1..9 chooses a
// pinned Space, with Alt and an arrow the neighbour of the selected one.
// Keys typed into a text field stay there.
export function useSpaceShortcutKeys(input: SpaceShortcutKeysInput): void {
  const latest = useLatest(input);
  const { isApplePlatform } = input;
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      const now = latest.current;
      if (now.blocked || isEditableTarget(event.target)) return;
      let chosen: Space | null = null;
      const slot = slotKeyIndex(event, isApplePlatform);
      if (slot !== null) {
        const id = now.pinnedSpaceIds[slot];
        chosen = now.activeSpaces.find((space) => space.id === id) ?? null;
      } else {
        const step = neighbourKeyStep(event, isApplePlatform);
        if (step !== null) chosen = neighbourSpace(now.activeSpaces, now.selectedSpaceId, step);
      }
      if (!chosen) return;
      event.preventDefault();
      now.onChoose(chosen);
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [isApplePlatform, latest]);
}
