// Loaded lazily on the first file-drop subscription, so pages that never take
// drops never load it.
import { hostOnDragDrop, type DragDropEvent } from "../host";

export type { DragDropEvent };

export async function onDragDropEvent(handler: (event: DragDropEvent) => void): Promise<() => void> {
  return hostOnDragDrop(handler);
}
