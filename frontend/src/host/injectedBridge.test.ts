// The script the desktop host injects, run as the host runs it, against a fake
// message handler and fetch in place of WebKit's.
import { describe, expect, it, vi } from "vitest";

import source from "./injectedBridge.js?raw";

const config = {
  label: "main",
  key: "k3y",
  handlerName: "quenvale",
  dragRegion: "data-quenvale-drag-region",
  dragEvent: "quenvale-host://drag-drop",
  parcelUrl: "quenvale://localhost/.host/parcel/",
  replyMarks: { value: "=", error: "!", valueParcel: "#", errorParcel: "?" },
  stagesDrafts: false,
  draftPieceChars: 1048576,
  stagedDraftPrefix: "staged:",
};

type Host = {
  windowLabel: string;
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, fn: (payload: unknown) => void): () => void;
  window(op: string): Promise<null>;
  readClipboardImage(): Promise<unknown>;
  readClipboardFiles(): Promise<unknown>;
  keysReady(): Promise<null>;
  convertFileSrc(path: string): string;
  onDragDrop(fn: (payload: unknown) => void): () => void;
  draftStaging?: {
    pieceChars: number;
    referencePrefix: string;
    stage(draft: string, piece: string): Promise<string>;
    discard(draft: string): Promise<null>;
  };
  __deliver(name: string, payloadText: string, handle: string): void;
};

type Parcel = { ok: boolean; text: () => Promise<string> };

// The host runs the file as a script followed by the install call, and so does this.
// eslint-disable-next-line @typescript-eslint/no-implied-eval -- the file is a script, not a module
const run = new Function("window", "config", `${source}\ninstallHostBridge(window, config);`) as (
  page: Record<string, unknown>,
  settings: typeof config,
) => void;

// Installs the script into a window of its own; `reply` answers each posted message.
function install(
  reply: (message: unknown) => unknown = () => "=null",
  parcels: (url: string) => Promise<Parcel> = () => Promise.reject(new Error("no parcels")),
  withHandler = true,
  settings: typeof config = config,
) {
  const postMessage = vi.fn((message: unknown) => Promise.resolve(reply(message)));
  const fetch = vi.fn((url: string) => parcels(url));
  const document = window.document.implementation.createHTMLDocument("page");
  const page: Record<string, unknown> = {
    document,
    fetch,
    setTimeout: vi.fn(),
    webkit: withHandler ? { messageHandlers: { quenvale: { postMessage } } } : undefined,
  };
  run(page, settings);
  return { host: page.__QUENVALE_HOST__ as Host, page, postMessage, fetch, document };
}

const parcelOf = (text: string): Promise<Parcel> => Promise.resolve({ ok: true, text: () => Promise.resolve(text) });

// A command's failure shows as its kind and text; any other rejection as itself.
const settle = (p: Promise<unknown>) =>
  p.then(
    (value) => ({ value }),
    (error: unknown) =>
      error instanceof Error
        ? { failure: { kind: (error as Error & { kind?: unknown }).kind, text: error.message } }
        : { error },
  );

describe("the injected host bridge", () => {
  it("offers draft staging only where the host takes drafts, a piece and its header as two strings; keys ready", async () => {
    expect(install().host.draftStaging).toBeUndefined();
    const { host, postMessage } = install(
      (message) => ((message as string[])[0].includes('"discard"') ? "=null" : '="d1"'),
      undefined,
      true,
      { ...config, stagesDrafts: true },
    );
    const staging = host.draftStaging!;
    expect([staging.pieceChars, staging.referencePrefix]).toEqual([1048576, "staged:"]);
    await expect(staging.stage("", "aGk=")).resolves.toBe("d1");
    await expect(staging.discard("d1")).resolves.toBeNull();
    await expect(host.keysReady()).resolves.toBeNull();
    expect(postMessage.mock.calls.map(([message]) => message)).toEqual([
      [JSON.stringify({ kind: "draft", draft: "", key: "k3y" }), "aGk="],
      [JSON.stringify({ kind: "draft", draft: "d1", discard: true, key: "k3y" })],
      [JSON.stringify({ kind: "keysReady", key: "k3y" })],
    ]);
  });

  it("posts a call's header and its argument text as two strings, with the window's key", async () => {
    const cases: [unknown, string][] = [
      [undefined, "{}"],
      [null, "{}"],
      [{ view: "inbox", text: "</script> \u2028" }, '{"view":"inbox","text":"</script> \u2028"}'],
      [[1], "[1]"],
    ];
    for (const [args, text] of cases) {
      const { host, postMessage } = install(() => '={"ok":true}');
      await expect(host.invoke("list_items", args)).resolves.toEqual({ ok: true });
      expect(postMessage).toHaveBeenCalledWith([
        JSON.stringify({ kind: "invoke", cmd: "list_items", key: "k3y" }),
        text,
      ]);
    }
  });

  it("sends the other messages as a header alone", async () => {
    const { host, postMessage } = install(() => "=[]");
    await expect(host.window("minimize")).resolves.toBeNull();
    await expect(host.readClipboardFiles()).resolves.toEqual([]);
    await host.readClipboardImage();
    expect(postMessage.mock.calls.map(([message]) => message)).toEqual([
      ['{"kind":"window","op":"minimize","key":"k3y"}'],
      ['{"kind":"clipboardFiles","key":"k3y"}'],
      ['{"kind":"clipboardImage","key":"k3y"}'],
    ]);
  });

  it("settles a call by the form of its answer", async () => {
    const parcels: Record<string, () => Promise<Parcel>> = {
      big: () => parcelOf("[1,2]"),
      bad: () => parcelOf("a long error"),
      gone: () => Promise.resolve({ ok: false, text: () => Promise.resolve("") }),
      broken: () => Promise.reject(new Error("network")),
    };
    const cases: [unknown, { value: unknown } | { error: unknown } | { failure: { kind: string; text: string } }][] = [
      ["=42", { value: 42 }],
      ["!other:probe failure", { failure: { kind: "other", text: "probe failure" } }],
      [
        "!disk_full:commit item: database or disk is full",
        { failure: { kind: "disk_full", text: "commit item: database or disk is full" } },
      ],
      ["!not_found:", { failure: { kind: "not_found", text: "" } }],
      ["!probe failure", { error: "host answer has an unknown form" }],
      ["#big", { value: [1, 2] }],
      ["?damaged:bad", { failure: { kind: "damaged", text: "a long error" } }],
      ["?bad", { error: "host answer has an unknown form" }],
      ["#gone", { error: "host answer is no longer available" }],
      ["#broken", { error: "host answer could not be read" }],
      ["={oops", { error: "JSON error: the answer is not valid JSON" }],
      ["", { error: "host answer has an unknown form" }],
      ["*42", { error: "host answer has an unknown form" }],
      [42, { error: "host answer has an unknown form" }],
    ];
    for (const [reply, outcome] of cases) {
      const { host, fetch } = install(
        () => reply,
        (url) => parcels[url.slice(config.parcelUrl.length)](),
      );
      expect(await settle(host.invoke("probe", {}))).toEqual(outcome);
      const handle = typeof reply === "string" ? /^(?:#|\?\w+:)(.+)$/.exec(reply)?.[1] : undefined;
      if (handle !== undefined) {
        expect(fetch).toHaveBeenCalledWith(config.parcelUrl + handle, { cache: "no-store" });
      } else {
        expect(fetch).not.toHaveBeenCalled();
      }
    }
  });

  it("gives a failure the text alone wherever it is read as text", async () => {
    const { host } = install(() => "!not_found:open attachment: No such file or directory");
    const error: unknown = await host.invoke("probe", {}).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(Error);
    expect(String(error)).toBe("open attachment: No such file or directory");
    expect(`${error as Error}`).toBe("open attachment: No such file or directory");
  });

  it("refuses every call when the page has no message handler", async () => {
    const { host } = install(undefined, undefined, false);
    expect(await settle(host.invoke("get_app_version"))).toEqual({ error: "host bridge is not available" });
    expect(await settle(host.window("close"))).toEqual({ error: "host bridge is not available" });
  });

  it("delivers events in order, a parcel's before later ones and before a later answer", async () => {
    let release: (parcel: Parcel) => void = () => {};
    const { host } = install(
      () => '="answered"',
      () => new Promise<Parcel>((resolve) => (release = resolve)),
    );
    const seen: unknown[] = [];
    const off = host.listen("quenvale://items-changed", (p) => seen.push(p));
    host.__deliver("quenvale://items-changed", "", "h1");
    host.__deliver("quenvale://items-changed", '{"n":2}', "");
    const answer = host.invoke("probe_emit").then((v) => seen.push(["answer", v]));
    await Promise.resolve();
    expect(seen).toEqual([]);
    release({ ok: true, text: () => Promise.resolve('{"n":1}') });
    await answer;
    expect(seen).toEqual([{ n: 1 }, { n: 2 }, ["answer", "answered"]]);
    off();
    off();
    host.__deliver("quenvale://items-changed", '{"n":3}', "");
    expect(seen).toHaveLength(3);
  });

  it("gives drops only to drop handlers and keeps a failing listener from the others", () => {
    const { host, page } = install();
    const drops: unknown[] = [];
    const heard: unknown[] = [];
    host.onDragDrop((p) => drops.push(p));
    host.listen(config.dragEvent, (p) => heard.push(p));
    host.listen("other", () => {
      throw new Error("listener failed");
    });
    host.listen("other", (p) => heard.push(p));
    host.__deliver(config.dragEvent, '{"type":"drop","paths":["/tmp/a b.png"]}', "");
    host.__deliver("other", '"x"', "");
    expect(drops).toEqual([{ type: "drop", paths: ["/tmp/a b.png"] }]);
    expect(heard).toEqual(["x"]);
    // The failure is thrown again outside the delivery, where the page reports it.
    expect(page.setTimeout).toHaveBeenCalledTimes(1);
  });

  it("defines one frozen host object that a second run and the page cannot replace", () => {
    const { host, page } = install();
    expect(host.windowLabel).toBe("main");
    expect(Object.isFrozen(host)).toBe(true);
    expect(host.convertFileSrc("/tmp/a b#?.png")).toBe("asset://localhost/%2Ftmp%2Fa%20b%23%3F.png");
    run(page, { ...config, label: "other" });
    expect(page.__QUENVALE_HOST__).toBe(host);
    expect(() => {
      page.__QUENVALE_HOST__ = {};
    }).toThrow();
  });

  it("asks to toggle maximise on a double click inside a drag region only", () => {
    const { postMessage, document } = install();
    document.body.innerHTML = `<header ${config.dragRegion}><span>title</span></header><main>text</main>`;
    const click = (selector: string, button = 0) =>
      document.querySelector(selector)!.dispatchEvent(new MouseEvent("dblclick", { bubbles: true, button }));
    click("span");
    click("main");
    click("span", 2);
    expect(postMessage.mock.calls).toEqual([[['{"kind":"window","op":"internalToggleMaximize","key":"k3y"}']]]);
  });
});
