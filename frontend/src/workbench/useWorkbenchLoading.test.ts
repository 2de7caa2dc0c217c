import { act, renderHook } from "@testing-library/react";
import { expect, it, vi } from "vitest";
import { useWorkbenchLoading, type WorkbenchLoadingInput } from "./useWorkbenchLoading";
import { keepLatestItem } from "./useViewsData";

it("loads in command order at start, then the view on each change with the item noted for it", () => {
  const calls: unknown[] = [];
  const note = (name: string) => () => void calls.push(name);
  const input: WorkbenchLoadingInput = {
    selectedView: "inbox",
    selectedSpaceId: null,
    selectedSpaceTypeId: null,
    requestLoad: vi.fn(async (view, keep, viewOnly) => void calls.push([view, keep, viewOnly])),
    refreshShortcutStatus: note("shortcut"),
    loadAppVersion: note("version"),
    refreshSpaces: note("spaces"),
    refreshSyncStatus: note("sync"),
  };
  const { result, rerender } = renderHook((props: WorkbenchLoadingInput) => useWorkbenchLoading(props), {
    initialProps: input,
  });
  expect(calls).toEqual(["shortcut", "version", ["inbox", null, true], "spaces", "sync"]);

  calls.length = 0;
  act(() => result.current.keepOnNextLoad("item_7"));
  rerender({ ...input, selectedView: "questions" });
  rerender({ ...input, selectedView: "questions", selectedSpaceId: "space_a" });
  rerender({ ...input, selectedView: "questions", selectedSpaceId: "space_a" });
  expect(calls).toEqual([
    ["questions", "item_7", true],
    ["questions", null, true],
  ]);
});

// A press on a queue reads its list first and shows it with the selection in
// one commit; the selection then loads nothing again.
it("switches a queue in one commit, lets a later press win and still switches when the read fails", async () => {
  const loads: Array<{ view: string; keep: unknown; shown?: () => void; fail: (error: Error) => void }> = [];
  const requestLoad = vi.fn(
    (view: string, keep: unknown, _viewOnly?: boolean, shown?: () => void) =>
      new Promise<void>((resolve, reject) => {
        loads.push({
          view,
          keep,
          shown: () => {
            shown?.();
            resolve();
          },
          fail: reject,
        });
      }),
  );
  const input: WorkbenchLoadingInput = {
    selectedView: "inbox",
    selectedSpaceId: null,
    selectedSpaceTypeId: null,
    requestLoad,
    refreshShortcutStatus: () => undefined,
    loadAppVersion: () => undefined,
    refreshSpaces: () => undefined,
    refreshSyncStatus: () => undefined,
  };
  const { result, rerender } = renderHook((props: WorkbenchLoadingInput) => useWorkbenchLoading(props), {
    initialProps: input,
  });
  loads.length = 0;
  const selected: string[] = [];

  act(() => result.current.selectQueueLoaded("questions", () => selected.push("questions")));
  expect(selected).toEqual([]);
  act(() => loads[0].shown!());
  expect(selected).toEqual(["questions"]);
  rerender({ ...input, selectedView: "questions" });
  expect(loads.map((load) => load.view)).toEqual(["questions"]);

  // Back to the view the lists hold keeps its current item.
  act(() => result.current.selectQueueLoaded("questions", () => selected.push("questions again")));
  expect(loads[1].keep).toBe(keepLatestItem);
  act(() => loads[1].shown!());

  act(() => result.current.selectQueueLoaded("trash", () => selected.push("trash")));
  act(() => result.current.selectQueueLoaded("starred", () => selected.push("starred")));
  act(() => loads[2].shown!());
  act(() => loads[3].shown!());
  expect(selected).toEqual(["questions", "questions again", "starred"]);
  rerender({ ...input, selectedView: "starred" });
  expect(loads).toHaveLength(4);

  act(() => result.current.selectQueueLoaded("inbox", () => selected.push("inbox")));
  await act(async () => loads[4].fail(new Error("database is locked")));
  expect(selected.at(-1)).toBe("inbox");
  rerender({ ...input, selectedView: "inbox" });
  expect(loads.map((load) => load.view).slice(5)).toEqual(["inbox"]);
});
