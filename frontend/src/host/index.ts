// The one module that touches the object the desktop host injects before any
// page script runs. Everything else reaches the native side through here, so a
// test can swap the host by assigning a fake of the same shape.

export type WindowOperation = "startDragging" | "minimize" | "toggleMaximize" | "close" | "show" | "hide" | "setFocus";

export interface ClipboardImage {
  width: number;
  height: number;
  rgbaBase64: string;
}

export interface DragDropEvent {
  type: "enter" | "over" | "drop" | "leave";
  paths: string[];
  position: { x: number; y: number };
}

export interface QuenvaleHost {
  readonly windowLabel: string;
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
  window(op: string): Promise<null>;
  readClipboardImage(): Promise<ClipboardImage>;
  // Absolute paths of the files on the system clipboard (copied in a file manager); empty when none.
  readClipboardFiles(): Promise<string[]>;
  convertFileSrc(path: string): string;
  onDragDrop(handler: (event: DragDropEvent) => void): () => void;
}

declare global {
  interface Window {
    __QUENVALE_HOST__?: QuenvaleHost;
  }
}

// Used in log texts wherever the page names the layer that failed.
export const hostFrameworkName = "Quenvale host";

export const hostUnavailableText = "Quenvale desktop host is not available";

// Attribute that marks an element as a window-drag region for the host.
export const dragRegionAttribute = "data-quenvale-drag-region";

function currentHost(): QuenvaleHost | undefined {
  return typeof window === "undefined" ? undefined : window.__QUENVALE_HOST__;
}

export function isDesktopHost(): boolean {
  return currentHost() !== undefined;
}

// Throws at once outside the desktop host, as a missing host object would.
function requireHost(): QuenvaleHost {
  const host = currentHost();
  if (!host) throw new Error(hostUnavailableText);
  return host;
}

export function hostWindowLabel(): string | null {
  return currentHost()?.windowLabel ?? null;
}

export function hostInvoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  try {
    return requireHost().invoke(cmd, args);
  } catch (error) {
    return Promise.reject(error);
  }
}

export function hostListen(event: string, handler: (payload: unknown) => void): () => void {
  return requireHost().listen(event, handler);
}

export function hostWindow(op: WindowOperation): Promise<null> {
  return requireHost().window(op);
}

export function hostReadClipboardImage(): Promise<ClipboardImage> {
  return requireHost().readClipboardImage();
}

export function hostReadClipboardFiles(): Promise<string[]> {
  try {
    return requireHost().readClipboardFiles();
  } catch (error) {
    return Promise.reject(error);
  }
}

export function hostConvertFileSrc(path: string): string {
  return requireHost().convertFileSrc(path);
}

export function hostOnDragDrop(handler: (event: DragDropEvent) => void): () => void {
  return requireHost().onDragDrop(handler);
}
