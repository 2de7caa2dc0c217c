import { act, renderHook } from "@testing-library/react";
import { expect, it, vi } from "vitest";
import { useWorkbenchLoading, type WorkbenchLoadingInput } from "./useWorkbenchLoading";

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
  act(() => result.current("item_7"));
  rerender({ ...input, selectedView: "questions" });
  rerender({ ...input, selectedView: "questions", selectedSpaceId: "space_a" });
  rerender({ ...input, selectedView: "questions", selectedSpaceId: "space_a" });
  expect(calls).toEqual([
    ["questions", "item_7", true],
    ["questions", null, true],
  ]);
});
