import { vi } from "vitest";
import type { WindowApi } from "../src/app/windowApi";

// Window operations that answer at once, each a spy a test can inspect.
export function fakeWindowApi(): WindowApi {
  return {
    hideQuickCapture: vi.fn(async () => null),
    showQuickCapture: vi.fn(async () => null),
    setQuickCaptureExpanded: vi.fn(async () => null),
    startDraggingCurrentWindow: vi.fn(async () => null),
    minimizeCurrentWindow: vi.fn(async () => null),
    toggleMaximizeCurrentWindow: vi.fn(async () => null),
    closeCurrentWindow: vi.fn(async () => null),
  };
}
