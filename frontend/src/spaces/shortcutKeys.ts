// Key matching for the Space shortcut keys, shared by both windows.

export interface ShortcutKeyEvent {
  key: string;
  altKey: boolean;
  shiftKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
}

export function primaryModifierHeld(event: ShortcutKeyEvent, isApplePlatform: boolean): boolean {
  return isApplePlatform ? event.metaKey && !event.ctrlKey : event.ctrlKey && !event.metaKey;
}

// Slot index 0..8 for the primary modifier with a digit 1..9, else null.
export function slotKeyIndex(event: ShortcutKeyEvent, isApplePlatform: boolean): number | null {
  if (event.altKey || event.shiftKey || !primaryModifierHeld(event, isApplePlatform)) return null;
  return /^[1-9]$/.test(event.key) ? Number(event.key) - 1 : null;
}

// -1 or +1 for Alt with the primary modifier and the left or right arrow.
export function neighbourKeyStep(event: ShortcutKeyEvent, isApplePlatform: boolean): -1 | 1 | null {
  if (!event.altKey || event.shiftKey || !primaryModifierHeld(event, isApplePlatform)) return null;
  if (event.key === "ArrowLeft") return -1;
  if (event.key === "ArrowRight") return 1;
  return null;
}

// The Space a step away from the selected one, wrapping at both ends; an
// unknown selection counts from the first Space.
export function neighbourSpace<T extends { id: string }>(
  spaces: readonly T[],
  selectedId: string | null,
  step: number,
): T | null {
  const count = spaces.length;
  if (count === 0) return null;
  const found = selectedId === null ? -1 : spaces.findIndex((space) => space.id === selectedId);
  const position = found < 0 ? 0 : found;
  return spaces[(((position + step) % count) + count) % count] ?? null;
}

export function isEditableTarget(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  return target.closest("input, textarea, select, [contenteditable=''], [contenteditable='true']") !== null;
}
