import { act, renderHook } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { StatusMessage } from "../src/app/messages";
import type { Api } from "../src/bridge/api";
import type { ItemView } from "../src/bridge/commands";
import type { CurrentItemEditing } from "../src/workbench/useCurrentItemEditing";
import { useItemCommands, type ItemCommands } from "../src/workbench/useItemCommands";
import { consumableItem } from "./items";

const item = consumableItem;
const asset = {
  id: "asset_1",
  itemId: "a",
  kind: "file",
  filename: "notes.txt",
  relativePath: "assets/items/a/asset_1",
} as ItemAsset;
const draft = {
  mode: "file",
  kind: "file",
  mimeType: "text/plain",
  originalFilename: "a.txt",
  bytesBase64: "",
  width: 0,
  height: 0,
} as CaptureAssetDraft;

interface Pages {
  items: ConsumableItem[];
  // What the next page adds, and the whole queue.
  more: ConsumableItem[] | null;
  rest: ConsumableItem[];
  // Rows from `gapAt` on are the view's end; the current item is the row before them.
  gapAt?: number;
}

function setup(view: ItemView, api: Partial<Record<keyof Api, unknown>>, pages?: Pages) {
  const gapAt = pages?.gapAt ?? null;
  const current = pages?.items[(gapAt ?? pages.items.length) - 1] ?? item("a");
  const editing = {
    currentItem: current,
    setCurrentItem: vi.fn(),
    editingItemId: "a",
    editBody: "New body",
    setEditBody: vi.fn(),
    readEditBody: () => "New body",
    editSaving: false,
    setEditSaving: vi.fn(),
    editingCurrentItem: true,
    startCurrentItemEdit: vi.fn(),
    cancelCurrentItemEdit: vi.fn(),
    resetEditing: vi.fn(),
  } satisfies CurrentItemEditing;
  const setStatus = vi.fn();
  const applyItem = vi.fn<(before: ConsumableItem, after: ConsumableItem, keep: string | null) => boolean>(() => false);
  const { result } = renderHook(() =>
    useItemCommands({
      api: api as unknown as Api,
      setStatus,
      refresh: vi.fn(async () => undefined),
      change: (call) => call(),
      selectedView: view,
      selectedSpaceId: null,
      editing,
      items: pages?.items ?? [current, item("b"), item("c")],
      gapAt,
      loadMore: vi.fn(async () => {
        if (!pages?.more) return null;
        const at = gapAt ?? pages.items.length;
        return [...pages.items.slice(0, at), ...pages.more, ...pages.items.slice(at)];
      }),
      loadRest: vi.fn(async () => pages?.rest ?? [current, item("b"), item("c")]),
      setItems: vi.fn(),
      applyItem,
      clearSearch: vi.fn(),
      closeItemSpacePicker: vi.fn(),
      openSearchResultQueue: vi.fn(),
    }),
  );
  return { commands: result.current, setStatus, applyItem };
}

interface Case {
  name: string;
  view?: ItemView;
  // The command whose outcome decides the status; the others succeed.
  command: keyof Api;
  answer: unknown;
  run: (commands: ItemCommands) => Promise<unknown>;
  success: string | null;
  // The words a failure shows in the message bar, before its cause.
  failure: string;
}

const cases: Case[] = [
  {
    name: "save body",
    command: "updateItemBody",
    answer: item("a", { body: "New body" }),
    run: (c) => c.handleCurrentItemBodySubmit(),
    success: "Updated capture",
    failure: "Could not save the capture",
  },
  {
    name: "star",
    command: "setItemStarred",
    answer: item("a"),
    run: (c) => c.handleSetCurrentItemStarred(true),
    success: "Starred capture",
    failure: "Could not star the capture",
  },
  {
    name: "unstar",
    view: "starred",
    command: "setItemStarred",
    answer: item("a"),
    run: (c) => c.handleSetCurrentItemStarred(false),
    success: "Unstarred capture",
    failure: "Could not unstar the capture",
  },
  {
    name: "delete and next",
    command: "deleteItem",
    answer: item("a"),
    run: (c) => c.handleDeleteAndNext(),
    success: "Deleted and moved on",
    failure: "Could not delete the capture",
  },
  {
    name: "restore",
    view: "trash",
    command: "restoreItem",
    answer: item("a", { queueId: "questions" }),
    run: (c) => c.handleRestore(item("a")),
    success: "Restored to Questions",
    failure: "Could not restore the capture",
  },
  {
    name: "move",
    command: "updateItemSpace",
    answer: item("a", { spaceName: "Beta" }),
    run: (c) => c.handleCurrentItemSpaceChange("space_beta"),
    success: "Moved to Beta",
    failure: "Could not move the capture",
  },
  {
    name: "attach from the dialog",
    command: "chooseCaptureFiles",
    answer: ["/tmp/a.txt"],
    run: (c) => c.handleAttachFileToCurrentItem(),
    success: "Attached file",
    failure: "Could not attach the file",
  },
  {
    name: "attach two paths",
    command: "attachAssetsToItem",
    answer: item("a"),
    run: (c) => c.attachFilePathsToCurrentItem(["/tmp/a.txt", "C:\\b.txt"]),
    success: "Attached 2 files",
    failure: "Could not attach the file",
  },
  {
    name: "remove attachment",
    command: "detachItemAsset",
    answer: item("a"),
    run: (c) => c.handleDetachItemAsset(asset),
    success: "Removed notes.txt",
    failure: "Could not remove notes.txt",
  },
  {
    name: "open attachment",
    command: "openItemAsset",
    answer: null,
    run: (c) => c.handleOpenItemAsset(asset),
    success: null,
    failure: "Could not open notes.txt",
  },
  {
    name: "save the order",
    command: "reorderItems",
    answer: [],
    run: (c) => c.handleItemDragEnd({ active: { id: "a" }, over: { id: "c" } }),
    success: "Capture order saved",
    failure: "Could not save the capture order",
  },
];

function apiFor(testCase: Case, outcome: "success" | "error" | "silent") {
  const api: Partial<Record<keyof Api, unknown>> = {
    chooseCaptureFiles: vi.fn(async () => ["/tmp/a.txt"]),
    prepareCaptureAssetFromFile: vi.fn(async () => draft),
    attachAssetsToItem: vi.fn(async () => item("a")),
  };
  api[testCase.command] = vi.fn(async () => {
    if (outcome === "error") throw "native says no";
    if (outcome === "silent") throw undefined;
    return testCase.answer;
  });
  return api;
}

async function lastStatus(testCase: Case, outcome: "success" | "error" | "silent"): Promise<StatusMessage | null> {
  const { commands, setStatus } = setup(testCase.view ?? "inbox", apiFor(testCase, outcome));
  await act(async () => {
    await testCase.run(commands).catch(() => undefined);
  });
  return setStatus.mock.calls.at(-1)?.[0] ?? null;
}

describe("item commands over loaded pages", () => {
  it("Delete and next on the last loaded row goes on to the first row of the next page", async () => {
    const deleted = item("b", { status: "deleted" });
    const api = { deleteItem: vi.fn(async () => deleted) };
    const { commands, applyItem } = setup("inbox", api, {
      items: [item("a"), item("b")],
      more: [item("c"), item("d")],
      rest: [],
    });
    await act(() => commands.handleDeleteAndNext());
    expect(applyItem.mock.calls[0]?.[2]).toBe("c");
  });

  it("Delete and next on the row before the rows not loaded goes to the row after it, not to the view's end", async () => {
    const deleted = { ...item("b"), status: "deleted" } as ConsumableItem;
    const api = { deleteItem: vi.fn(async () => deleted) };
    const { commands, applyItem } = setup("inbox", api, {
      items: [item("a"), item("b"), item("y"), item("z")],
      gapAt: 2,
      more: [item("c"), item("d")],
      rest: [],
    });
    await act(() => commands.handleDeleteAndNext());
    expect(applyItem.mock.calls[0]?.[2]).toBe("c");
  });

  it("a reorder sends the whole queue, the rows not loaded yet included", async () => {
    const reorderItems = vi.fn(async () => []);
    const { commands } = setup(
      "inbox",
      { reorderItems },
      { items: [item("a"), item("b")], more: null, rest: [item("a"), item("b"), item("c")] },
    );
    await act(() => commands.handleItemDragEnd({ active: { id: "a" }, over: { id: "b" } }));
    expect(reorderItems).toHaveBeenCalledWith("inbox", null, ["b", "a", "c"]);
  });
});

describe("item command status line", () => {
  it.each(cases)("$name: success, or the failure's words with the command's cause", async (testCase) => {
    expect(await lastStatus(testCase, "success")).toBe(testCase.success);
    expect(await lastStatus(testCase, "error")).toEqual({
      kind: "failure",
      text: `${testCase.failure}: native says no`,
    });
    expect(await lastStatus(testCase, "silent")).toEqual({ kind: "failure", text: testCase.failure });
  });

  it("notes each file that could not be prepared after the attach's own text", async () => {
    const api = {
      prepareCaptureAssetFromFile: vi.fn(async (path: string) => {
        if (path.endsWith("big.mov")) throw "attachment exceeds 25 MiB limit";
        if (path.endsWith("odd")) throw undefined;
        return draft;
      }),
      attachAssetsToItem: vi.fn(async () => item("a")),
    };
    const { commands, setStatus } = setup("inbox", api);
    await act(() => commands.attachFilePathsToCurrentItem(["/tmp/a.txt", "/tmp/big.mov", "D:\\odd"]));
    expect(setStatus.mock.calls.map(([text]) => text)).toEqual([
      "Attached file",
      { kind: "failure", text: "Could not attach big.mov: attachment exceeds 25 MiB limit; Could not attach odd" },
    ]);
  });

  it("attaches nothing and shows only the notes when every file fails", async () => {
    const api = {
      prepareCaptureAssetFromFile: vi.fn(async () => Promise.reject("only regular files can be attached")),
      attachAssetsToItem: vi.fn(),
    };
    const { commands, setStatus } = setup("inbox", api);
    await act(() => commands.attachFilePathsToCurrentItem(["/a/x", "/a/y"]));
    expect(api.attachAssetsToItem).not.toHaveBeenCalled();
    expect(setStatus).toHaveBeenCalledTimes(1);
    expect(setStatus).toHaveBeenCalledWith({
      kind: "failure",
      text: "Could not attach x: only regular files can be attached; Could not attach y: only regular files can be attached",
    });
  });
});
