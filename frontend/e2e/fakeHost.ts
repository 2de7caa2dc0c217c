// In-memory stand-in for the desktop host, injected into the built pages by
// the browser tests and the benchmark. Test code only. Its commands answer as
// the program does: test/fakeHostAnswers.test.ts holds them to the program's
// recorded answers (tests/data/commands/host_answers.json), and they refuse
// with the refusals recorded there (fakeHost/refusals.ts). The commands live
// by group beside it (fakeHost/); this file is the host the page talks to.
import type { DragDropEvent, QuenvaleHost } from "../src/host";
import type { FailureKind } from "../src/bridge/errors";
import { itemCommands } from "./fakeHost/items";
import { refusal } from "./fakeHost/refusals";
import { tinyPngBase64, type Seed } from "./fakeHost/seed";
import { serviceCommands } from "./fakeHost/services";
import { spaceCommands } from "./fakeHost/spaces";
import { createFakeState } from "./fakeHost/state";

export function createFakeHost(seed: Seed = {}) {
  const state = createFakeState(seed);
  const { items, listeners, emit } = state;
  const dropHandlers = new Set<(event: DragDropEvent) => void>();
  const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  const windowOps: string[] = [];
  const commands: Record<string, (args: Record<string, any>) => unknown> = {};
  const host: QuenvaleHost & {
    calls: typeof calls;
    windowOps: string[];
    dialogPaths: string[] | null;
    items: ConsumableItem[];
    // Scripted outcomes for a test: a command named here rejects with the
    // text (given a kind, as the host bridge rejects: an Error with the text
    // and the kind), or answers the given value (which may be malformed on purpose).
    failures: Record<string, string | { kind: FailureKind; text: string }>;
    answers: Record<string, unknown>;
    // Commands named here wait until the test calls release(name).
    held: Record<string, Array<() => void>>;
    hold(cmd: string): void;
    release(cmd: string): void;
    // The browser sign-in that sync_begin_browser_auth opened succeeds.
    completeBrowserSignIn: () => void;
    emit(event: string, payload: unknown): void;
    drop(paths: string[]): void;
  } = {
    windowLabel: seed.label ?? "main",
    calls,
    windowOps,
    dialogPaths: null,
    items,
    failures: {},
    answers: {},
    held: {},
    hold(cmd) {
      host.held[cmd] ??= [];
    },
    release(cmd) {
      const waiting = host.held[cmd] ?? [];
      delete host.held[cmd];
      for (const resume of waiting) resume();
    },
    completeBrowserSignIn: () => undefined,
    emit,
    async invoke(cmd, args = {}) {
      calls.push({ cmd, args: structuredClone(args) });
      const run = commands[cmd];
      if (!run) throw refusal("unknown_command", cmd);
      await Promise.resolve();
      const waiting = host.held[cmd];
      if (waiting) await new Promise<void>((resume) => waiting.push(resume));
      if (cmd in host.failures) {
        const failure = host.failures[cmd];
        throw typeof failure === "string" ? failure : Object.assign(new Error(failure.text), { kind: failure.kind });
      }
      if (cmd in host.answers) return structuredClone(host.answers[cmd]);
      return run(args);
    },
    listen(event, handler) {
      const set = listeners.get(event) ?? new Set();
      set.add(handler);
      listeners.set(event, set);
      return () => set.delete(handler);
    },
    async window(op) {
      windowOps.push(op);
      return null;
    },
    readClipboardImage: () => Promise.reject("clipboard is empty"),
    readClipboardFiles: async () => [],
    convertFileSrc: (path) => (path.startsWith("/fake/") ? `data:image/png;base64,${tinyPngBase64}` : path),
    onDragDrop(handler) {
      dropHandlers.add(handler);
      return () => dropHandlers.delete(handler);
    },
    drop(paths) {
      for (const handler of dropHandlers) {
        handler({ type: "enter", paths: [], position: { x: 10, y: 10 } });
        handler({ type: "drop", paths, position: { x: 10, y: 10 } });
      }
    },
  };
  const services = serviceCommands(state, host);
  Object.assign(commands, itemCommands(state, host), spaceCommands(state), services.commands);
  host.completeBrowserSignIn = services.completeBrowserSignIn;
  return host;
}

declare global {
  interface Window {
    __QUENVALE_FAKE_SEED__?: Seed;
  }
}

window.__QUENVALE_HOST__ = createFakeHost(window.__QUENVALE_FAKE_SEED__ ?? {});
