import type { RuntimeStorage } from "../bridge/runtime";

// The text typed and not yet saved or dismissed outlives the page: closing the
// main window without a tray ends the program, and the next start shows it again.
export const quickCaptureDraftKey = "quenvale.quickCapture.draft";

export function readDraft(storage: RuntimeStorage): string {
  try {
    return storage.getItem(quickCaptureDraftKey) ?? "";
  } catch {
    return "";
  }
}

export function keepDraft(storage: RuntimeStorage, body: string) {
  try {
    if (body === "") {
      storage.removeItem(quickCaptureDraftKey);
    } else {
      storage.setItem(quickCaptureDraftKey, body);
    }
  } catch {
    // A full or unavailable storage keeps no draft; the text stays in the field.
  }
}
