// The page's DOM as the quick-capture surface uses it: the focus, document
// keys and presses, window focus and frames; a test passes one of its own.
export interface DomRuntime {
  activeElement: () => Element | null;
  isDocumentRoot: (element: Element | null) => boolean;
  isEventTargetInside: (event: Event, element: Element | null) => boolean;
  listenDocumentKeyDown: (handler: (event: globalThis.KeyboardEvent) => void) => () => void;
  listenDocumentPointerDown: (handler: (event: PointerEvent) => void) => () => void;
  listenWindowFocus: (handler: () => void) => () => void;
  requestFrame: (callback: () => void) => void;
}

export const browserDomRuntime: DomRuntime = {
  activeElement: () => document.activeElement,
  isDocumentRoot: (element) => element === null || element === document.body || element === document.documentElement,
  isEventTargetInside: (event, element) =>
    element !== null && event.target instanceof Node && element.contains(event.target),
  listenDocumentKeyDown: (handler) => {
    document.addEventListener("keydown", handler, { capture: true });
    return () => document.removeEventListener("keydown", handler, { capture: true });
  },
  listenDocumentPointerDown: (handler) => {
    document.addEventListener("pointerdown", handler);
    return () => document.removeEventListener("pointerdown", handler);
  },
  listenWindowFocus: (handler) => {
    window.addEventListener("focus", handler);
    return () => window.removeEventListener("focus", handler);
  },
  requestFrame: (callback) => void window.requestAnimationFrame(() => callback()),
};
