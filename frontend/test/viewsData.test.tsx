import { act, renderHook } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { ItemView } from "../src/bridge/commands";
import { useViewsData } from "../src/workbench/useViewsData";
import { consumableItem } from "./items";

const item = (id: string, queueId: "inbox" | "questions") => consumableItem(id, { queueId });
const lists: Record<ItemView, ConsumableItem[]> = {
  inbox: [item("a", "inbox"), item("b", "inbox"), item("c", "inbox")],
  questions: [item("q", "questions")],
  starred: [],
  trash: [],
};

describe("view loads", () => {
  it("a view switch under the same filter lists only the new view; a new filter lists every queue", async () => {
    const listItems = vi.fn<(name: ItemView, spaceId: string | null) => Promise<ConsumableItem[]>>(
      async (name) => lists[name],
    );
    const filters = {
      current: { selectedView: "inbox" as ItemView, selectedSpaceId: null as string | null, selectedSpaceTypeId: null },
    };
    const { result } = renderHook(() =>
      useViewsData({
        api: { listItems },
        filters,
        spaces: { current: [] },
        latestItemToKeep: () => null,
        setCurrentItem: vi.fn(),
      }),
    );
    await act(() => result.current.requestLoad("inbox", null));
    listItems.mockClear();
    filters.current = { ...filters.current, selectedView: "questions" };
    await act(() => result.current.requestLoad("questions", null, true));
    expect(listItems.mock.calls).toEqual([["questions", null]]);
    expect(result.current.items).toEqual(lists.questions);
    expect(result.current.counts).toEqual({ inbox: 3, questions: 1, starred: 0, trash: 0 });
    listItems.mockClear();
    filters.current = { ...filters.current, selectedSpaceId: "space_general" };
    await act(() => result.current.requestLoad("questions", null, true));
    expect(listItems.mock.calls.filter(([, space]) => space === "space_general").map(([name]) => name)).toEqual([
      "inbox",
      "questions",
      "starred",
      "trash",
    ]);
  });

  it.each(["inbox", "questions", "starred", "trash"] as const)(
    "ask for each queue once and show the %s list with every count",
    async (view) => {
      const listItems = vi.fn(async (name: ItemView) => lists[name]);
      const setCurrentItem = vi.fn();
      const { result } = renderHook(() =>
        useViewsData({
          api: { listItems },
          filters: { current: { selectedView: view, selectedSpaceId: null, selectedSpaceTypeId: null } },
          spaces: { current: [] },
          latestItemToKeep: () => null,
          setCurrentItem,
        }),
      );
      await act(() => result.current.requestLoad(view, null));
      expect(listItems.mock.calls.map(([name]) => name).sort()).toEqual(["inbox", "questions", "starred", "trash"]);
      expect(result.current.items).toEqual(lists[view]);
      expect(result.current.counts).toEqual({ inbox: 3, questions: 1, starred: 0, trash: 0 });
      expect(setCurrentItem).toHaveBeenLastCalledWith(lists[view][0] ?? null);
    },
  );
});
