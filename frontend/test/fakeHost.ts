import type { ClipboardImage, DragDropEvent, QuenvaleHost } from "../src/host";

type Answer = (cmd: string, args: Record<string, unknown>) => unknown;

export interface FakeHost extends QuenvaleHost {
  calls: Array<{ cmd: string; args: Record<string, unknown> }>;
  windowOps: string[];
  answer: Answer;
  clipboard: () => Promise<ClipboardImage>;
  clipboardFiles: string[];
  emit(event: string, payload: unknown): void;
  dropEvent(event: DragDropEvent): void;
  listenerCount(event: string): number;
  dropHandlerCount(): number;
}

// A stand-in for the object the desktop host injects; lives in test code only.
export function installFakeHost(label = "main"): FakeHost {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const dropHandlers = new Set<(event: DragDropEvent) => void>();
  const host: FakeHost = {
    windowLabel: label,
    calls: [],
    windowOps: [],
    answer: () => null,
    clipboard: () => Promise.reject("clipboard is empty"),
    clipboardFiles: [],
    async invoke(cmd, args = {}) {
      host.calls.push({ cmd, args });
      return host.answer(cmd, args);
    },
    listen(event, handler) {
      const set = listeners.get(event) ?? new Set();
      set.add(handler);
      listeners.set(event, set);
      return () => set.delete(handler);
    },
    async window(op) {
      host.windowOps.push(op);
      return null;
    },
    readClipboardImage: () => host.clipboard(),
    readClipboardFiles: () => Promise.resolve(host.clipboardFiles),
    convertFileSrc: (path) => "asset://localhost/" + encodeURIComponent(path),
    onDragDrop(handler) {
      dropHandlers.add(handler);
      return () => dropHandlers.delete(handler);
    },
    emit(event, payload) {
      for (const handler of listeners.get(event) ?? []) handler(payload);
    },
    dropEvent(event) {
      for (const handler of dropHandlers) handler(event);
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    dropHandlerCount: () => dropHandlers.size,
  };
  window.__QUENVALE_HOST__ = host;
  return host;
}

// Calls of one command, in order.
export function callsOf(host: FakeHost, cmd: string): Array<Record<string, unknown>> {
  return host.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
}

export async function flushPromises(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i += 1) await Promise.resolve();
}
