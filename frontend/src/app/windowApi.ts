import { commandBindings } from "../bridge/commands";
import { describeError } from "../bridge/errors";
import { logRenderer } from "../bridge/rendererLog";
import { hostFrameworkName, hostWindow } from "../host";

export interface WindowApi {
  hideQuickCapture(): Promise<null>;
  showQuickCapture(): Promise<null>;
  setQuickCaptureExpanded(expanded: boolean): Promise<null>;
  startDraggingCurrentWindow(): Promise<null>;
  minimizeCurrentWindow(): Promise<null>;
  toggleMaximizeCurrentWindow(): Promise<null>;
  closeCurrentWindow(): Promise<null>;
}

// Logs a failure once (not awaited) and rejects with the same failure. An
// operation that throws before yielding a promise, as every one does outside
// the desktop host, is handled the same way.
export function callWindowOperation<T>(operation: string, run: () => Promise<T>): Promise<T> {
  let pending: Promise<T>;
  try {
    pending = run();
  } catch (error) {
    pending = Promise.reject(error);
  }
  return pending.catch((error: unknown) => {
    void logRenderer("error", `${hostFrameworkName} window API failed: ${operation}`, {
      operation,
      error: describeError(error),
    });
    throw error;
  });
}

export const windowApi: WindowApi = {
  hideQuickCapture: () => callWindowOperation("hideQuickCapture", () => commandBindings.hide_quick_capture({})),
  showQuickCapture: () => callWindowOperation("showQuickCapture", () => commandBindings.show_quick_capture({})),
  setQuickCaptureExpanded: (expanded) =>
    callWindowOperation("setQuickCaptureExpanded", () => commandBindings.set_quick_capture_expanded({ expanded })),
  startDraggingCurrentWindow: () =>
    callWindowOperation("startDraggingCurrentWindow", () => hostWindow("startDragging")),
  minimizeCurrentWindow: () => callWindowOperation("minimizeCurrentWindow", () => hostWindow("minimize")),
  toggleMaximizeCurrentWindow: () =>
    callWindowOperation("toggleMaximizeCurrentWindow", () => hostWindow("toggleMaximize")),
  closeCurrentWindow: () => callWindowOperation("closeCurrentWindow", () => hostWindow("close")),
};
