import { neighbourKeyStep, neighbourSpace, slotKeyIndex, type ShortcutKeyEvent } from "../spaces/shortcutKeys";

export interface SpaceKeyContext {
  isApplePlatform: boolean;
  pinnedSpaceIds: ReadonlyArray<string | null>;
  activeSpaces: ReadonlyArray<{ id: string }>;
  selectedSpaceId: string | null;
}

// What a Space key pressed outside the text box picks: null for no Space key;
// else the Space its pinned slot or its step to a neighbour names, null when
// there is none (the key is then still taken as a Space key).
export function spaceForKey(event: ShortcutKeyEvent, context: SpaceKeyContext): { spaceId: string | null } | null {
  const slot = slotKeyIndex(event, context.isApplePlatform);
  if (slot !== null) {
    const id = context.pinnedSpaceIds[slot];
    return { spaceId: context.activeSpaces.find((entry) => entry.id === id)?.id ?? null };
  }
  const step = neighbourKeyStep(event, context.isApplePlatform);
  if (step === null) return null;
  return { spaceId: neighbourSpace(context.activeSpaces, context.selectedSpaceId, step)?.id ?? null };
}
