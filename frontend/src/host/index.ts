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

// Where the host takes attachment drafts ahead of their capture: each draft's
// Base64 text in pieces of at most `pieceChars`, answered with its id, which a
// command's draft names as `referencePrefix` + id in place of its text.
export interface DraftStaging {
  readonly pieceChars: number;
  readonly referencePrefix: string;
  // `draft` is empty for a draft's first piece.
  stage(draft: string, piece: string): Promise<string>;
  discard(draft: string): Promise<null>;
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
  // Only a host that stages drafts has it.
  readonly draftStaging?: DraftStaging;
  // The page takes keys now; a host that held keys typed into the window before hands them over.
  keysReady?(): Promise<null>;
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

// Null outside the desktop host and where it does not stage drafts.
export function hostDraftStaging(): DraftStaging | null {
  return currentHost()?.draftStaging ?? null;
}

// Nothing where the host holds no keys.
export function hostKeysReady(): Promise<null> {
  const host = currentHost();
  return host?.keysReady ? host.keysReady() : Promise.resolve(null);
}
