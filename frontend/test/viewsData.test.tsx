import { act, renderHook } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { ListItemsPageBeforeRequest, ListItemsPageRequest } from "../src/bridge/api";
import type { ItemView } from "../src/bridge/commands";
import { firstPageSize, joinEnds, listPageSize, useViewsData } from "../src/workbench/useViewsData";
import { consumableItem } from "./items";

const item = (id: string, queueId: "inbox" | "questions") => consumableItem(id, { queueId });
const small: Record<ItemView, ConsumableItem[]> = {
  inbox: [item("a", "inbox"), item("b", "inbox"), item("c", "inbox")],
  questions: [item("q", "questions")],
  starred: [],
  trash: [],
};
// Longer than two pages, so a third page ends the list.
const long = Array.from({ length: 2 * listPageSize + 5 }, (_, index) =>
  item(`i${String(index).padStart(4, "0")}`, "inbox"),
);

// Pages as the store answers them: the cursor is the last row's id, and rows
// are read after it in the list as it is when the page is asked for.
function fakeStore(lists: Record<ItemView, ConsumableItem[]>) {
  const listItemsPage = vi.fn(async ({ view, limit, after }: ListItemsPageRequest): Promise<ItemPageAnswer> => {
    const all = lists[view];
    const start = after === null ? 0 : all.findIndex((entry) => entry.id > after);
    const rest = start < 0 ? [] : all.slice(start);
    const items = rest.slice(0, limit);
    return { items, total: all.length, next: rest.length > limit ? items[items.length - 1].id : null };
  });
  // Read backward: the cursor is the page's first row's id, rows before it.
  const listItemsPageBefore = vi.fn(
    async ({ view, limit, before }: ListItemsPageBeforeRequest): Promise<ItemPageAnswer> => {
      const all = lists[view];
      const rest = before === null ? all : all.filter((entry) => entry.id < before);
      const items = rest.slice(Math.max(0, rest.length - limit));
      return { items, total: all.length, next: rest.length > limit ? items[0].id : null };
    },
  );
  const countItems = vi.fn(async () => ({
    inbox: lists.inbox.length,
    questions: lists.questions.length,
    starred: lists.starred.length,
    trash: lists.trash.length,
  }));
  return { listItemsPage, listItemsPageBefore, countItems };
}

function render(lists: Record<ItemView, ConsumableItem[]>, view: ItemView = "inbox") {
  const api = fakeStore(lists);
  const filters = {
    current: { selectedView: view, selectedSpaceId: null as string | null, selectedSpaceTypeId: null },
  };
  const setCurrentItem = vi.fn();
  let keep: string | null = null;
  const { result } = renderHook(() =>
    useViewsData({
      api,
      filters,
      spaces: { current: [] },
      latestItemToKeep: () => keep,
      setCurrentItem,
    }),
  );
  return { api, filters, result, setCurrentItem, keepItem: (id: string | null) => (keep = id) };
}

const ids = (list: readonly ConsumableItem[]) => list.map((entry) => entry.id);

describe("view loads", () => {
  it("a view switch under the same filter asks for one page; a new filter counts every view again", async () => {
    const { api, filters, result } = render(small);
    await act(() => result.current.requestLoad("inbox", null));
    api.listItemsPage.mockClear();
    api.countItems.mockClear();
    filters.current = { ...filters.current, selectedView: "questions" };
    await act(() => result.current.requestLoad("questions", null, true));
    expect(api.listItemsPage.mock.calls.map(([request]) => request)).toEqual([
      { view: "questions", spaceId: null, spaceTypeId: null, limit: firstPageSize, after: null },
    ]);
    expect(api.countItems).not.toHaveBeenCalled();
    expect(result.current.items).toEqual(small.questions);
    expect(result.current.counts).toEqual({ inbox: 3, questions: 1, starred: 0, trash: 0 });
    filters.current = { ...filters.current, selectedSpaceId: "space_general" };
    await act(() => result.current.requestLoad("questions", null, true));
    // The Space's counts, and the whole store's for Insights.
    expect(api.countItems.mock.calls).toEqual([
      ["space_general", null],
      [null, null],
    ]);
  });

  it.each(["inbox", "questions", "starred", "trash"] as const)(
    "shows the first page of the %s view with every count",
    async (view) => {
      const { api, result, setCurrentItem } = render(small, view);
      await act(() => result.current.requestLoad(view, null));
      expect(api.listItemsPage).toHaveBeenCalledTimes(1);
      expect(result.current.items).toEqual(small[view]);
      expect(result.current.hasMore).toBe(false);
      expect(result.current.counts).toEqual({ inbox: 3, questions: 1, starred: 0, trash: 0 });
      expect(setCurrentItem).toHaveBeenLastCalledWith(small[view][0] ?? null);
    },
  );
});

describe("page loader", () => {
  it("loads page after page to the end, the count of the whole view shown from the start", async () => {
    const { api, result } = render({ ...small, inbox: long });
    await act(() => result.current.requestLoad("inbox", null));
    expect(result.current.items).toHaveLength(firstPageSize);
    expect(result.current.counts.inbox).toBe(long.length);
    expect(result.current.hasMore).toBe(true);
    // Asked twice at once (two scroll events), the page is asked for once.
    await act(async () => {
      await Promise.all([result.current.loadMore(), result.current.loadMore()]);
    });
    expect(api.listItemsPage).toHaveBeenCalledTimes(2);
    await act(() => result.current.loadMore());
    expect(ids(result.current.items)).toEqual(ids(long));
    expect(result.current.hasMore).toBe(false);
    await act(async () => expect(await result.current.loadMore()).toBeNull());
    expect(api.listItemsPage).toHaveBeenCalledTimes(3);
  });

  it("drops a page that a new load overtook", async () => {
    const { api, filters, result } = render({ ...small, inbox: long });
    await act(() => result.current.requestLoad("inbox", null));
    let release: () => void = () => undefined;
    const held = new Promise<void>((resolve) => (release = resolve));
    const answer = api.listItemsPage.getMockImplementation()!;
    api.listItemsPage.mockImplementationOnce(async (request) => {
      await held;
      return answer(request);
    });
    let page: Promise<readonly ConsumableItem[] | null> = Promise.resolve(null);
    act(() => {
      page = result.current.loadMore();
    });
    filters.current = { ...filters.current, selectedView: "questions" };
    await act(() => result.current.requestLoad("questions", null, true));
    release();
    await act(async () => expect(await page).toBeNull());
    expect(result.current.items).toEqual(small.questions);
  });

  it("a reload keeps the rows the list showed and the current item on a later page", async () => {
    const { result, setCurrentItem, keepItem } = render({ ...small, inbox: long });
    await act(() => result.current.requestLoad("inbox", null));
    await act(() => result.current.loadMore());
    const deep = long[listPageSize + 10];
    keepItem(deep.id);
    await act(() => result.current.requestLoad("inbox", deep.id));
    expect(result.current.items.length).toBeGreaterThanOrEqual(listPageSize + 11);
    expect(setCurrentItem).toHaveBeenLastCalledWith(deep);
  });

  it("a load that names an item to keep reads on to its page", async () => {
    const { result, setCurrentItem } = render({ ...small, inbox: long });
    const deep = long[2 * listPageSize + 2];
    await act(() => result.current.requestLoad("inbox", deep.id));
    expect(setCurrentItem).toHaveBeenLastCalledWith(deep);
    expect(result.current.hasMore).toBe(false);
  });

  it("loads the rest for a reorder", async () => {
    const { result } = render({ ...small, inbox: long });
    await act(() => result.current.requestLoad("inbox", null));
    let rest: readonly ConsumableItem[] = [];
    await act(async () => {
      rest = await result.current.loadRest();
    });
    expect(ids(rest)).toEqual(ids(long));
  });

  it("reads the rest in the store's largest pages, and a page asked for meanwhile waits for it", async () => {
    const many = Array.from({ length: 12 * listPageSize + 1 }, (_, index) =>
      item(`m${String(index).padStart(5, "0")}`, "inbox"),
    );
    const { api, result } = render({ ...small, inbox: many });
    await act(() => result.current.requestLoad("inbox", null));
    api.listItemsPage.mockClear();
    let rest: readonly ConsumableItem[] = [];
    await act(async () => {
      const whole = result.current.loadRest();
      const page = result.current.loadMore();
      rest = await whole;
      expect(await page).toBe(rest);
    });
    expect(ids(rest)).toEqual(ids(many));
    expect(result.current.items).toBe(rest);
    expect(result.current.hasMore).toBe(false);
    expect(api.listItemsPage.mock.calls.map(([request]) => request.limit)).toEqual([500, 500, 500, 500, 500]);
  });
});

describe("the view's end loaded first", () => {
  const rows = (from: number, to: number) => ids(long.slice(from, to));

  it("End reads one page from the end; a page from either side that meets the other closes the gap", async () => {
    for (const closeFrom of ["start", "end"] as const) {
      const { api, result } = render({ ...small, inbox: long });
      await act(() => result.current.requestLoad("inbox", null));
      await act(() => result.current.loadEnd());
      expect(api.listItemsPageBefore.mock.calls.map(([request]) => request.before)).toEqual([null]);
      expect(ids(result.current.items)).toEqual([
        ...rows(0, firstPageSize),
        ...rows(long.length - listPageSize, long.length),
      ]);
      expect(result.current.gapAt).toBe(firstPageSize);
      expect(result.current.hasMore).toBe(true);
      // The end is loaded already: End asks for nothing more.
      await act(async () => expect(await result.current.loadEnd()).toBeNull());
      await act(() => (closeFrom === "start" ? result.current.loadMore() : result.current.loadBefore()));
      expect(ids(result.current.items)).toEqual(ids(long));
      expect(result.current.gapAt).toBeNull();
      expect(result.current.hasMore).toBe(false);
    }
  });

  it("a row leaving before the gap moves it, and a reload reads both ends again", async () => {
    const { api, result } = render({ ...small, inbox: long });
    await act(() => result.current.requestLoad("inbox", null));
    await act(() => result.current.loadEnd());
    const gone = long[3];
    let applied = false;
    act(() => {
      applied = result.current.applyItemChange(gone, { ...gone, status: "deleted", deletedAt: "t" }, null);
    });
    expect(applied).toBe(true);
    expect(result.current.gapAt).toBe(firstPageSize - 1);
    expect(result.current.items[firstPageSize - 1].id).toBe(long[long.length - listPageSize].id);
    api.listItemsPageBefore.mockClear();
    await act(() => result.current.requestLoad("inbox", null));
    expect(api.listItemsPageBefore).toHaveBeenCalledTimes(1);
    expect(result.current.gapAt).toBe(firstPageSize);
    expect(ids(result.current.items.slice(firstPageSize))).toEqual(rows(long.length - listPageSize, long.length));
  });

  it("a reorder's whole queue reads the rows between, each row once", async () => {
    const { result } = render({ ...small, inbox: long });
    await act(() => result.current.requestLoad("inbox", null));
    await act(() => result.current.loadEnd());
    let rest: readonly ConsumableItem[] = [];
    await act(async () => {
      rest = await result.current.loadRest();
    });
    expect(ids(rest)).toEqual(ids(long));
    expect(result.current.gapAt).toBeNull();
  });

  it.each([
    { name: "the ends not met", next: "h", before: "t", items: ["a", "b", "y", "z"], gap: 2 },
    { name: "the ends overlapping", next: "h", before: "t", items: ["a", "b", "c"], gap: null, tail: ["b", "c"] },
    { name: "the start read to the end", next: null, before: "t", items: ["a", "b"], gap: null },
    { name: "the end read to the start", next: "h", before: null, items: ["y", "z"], gap: null },
  ])("joins both ends: $name", ({ next, before, items, gap, tail }) => {
    const joined = joinEnds(
      [item("a", "inbox"), item("b", "inbox")],
      next,
      (tail ?? ["y", "z"]).map((id) => item(id, "inbox")),
      before,
    );
    expect(ids(joined.items)).toEqual(items);
    expect(joined.gap?.at ?? null).toBe(gap);
  });
});
