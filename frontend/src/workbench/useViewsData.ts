import { useCallback, useRef, useState } from "react";
import { flushSync } from "react-dom";
import type { Api } from "../bridge/api";
import type { ItemView } from "../bridge/commands";
import { applyItemChange, type ListScope, type ShownLists } from "./localChanges";
import { zeroCounts, type QueueCounts } from "./workbenchState";

// Resolved when the load starts, so a load queued behind another keeps the
// item that is current by then.
export const keepLatestItem = Symbol("keepLatestItem");
export type KeepItem = string | null | typeof keepLatestItem;

interface Waiter {
  resolve: () => void;
  reject: (error: unknown) => void;
}

interface Job {
  view: ItemView;
  keep: KeepItem;
  // A view switch under the same filter lists only the new view; anything
  // else (a change, an event, a new filter) lists every queue for the counts.
  viewOnly: boolean;
  waiters: Waiter[];
  // Run in the commit that shows the lists (a view switch shows its selection there).
  shown: Array<() => void>;
}

// Rows asked for at a time: a page is a few screens of the list, so the
// page's memory follows what is shown, not the length of the queue.
export const listPageSize = 200;
// How long a load runs before the list shows a spinner.
const spinnerAfterMs = 150;
// The store answers at most this many rows a page.
const maxPageSize = 500;
// How far a load reads on to find an item named to keep.
const maxKeptRows = 10_000;

function filterKey(view: ItemView | null, spaceId: string | null, typeId: string | null): string {
  return JSON.stringify([view, spaceId, typeId]);
}

export interface ViewsDataInput {
  api: Pick<Api, "listItemsPage" | "countItems">;
  filters: {
    readonly current: { selectedView: ItemView; selectedSpaceId: string | null; selectedSpaceTypeId: string | null };
  };
  spaces: { readonly current: readonly Space[] };
  latestItemToKeep: () => string | null;
  setCurrentItem: (item: ConsumableItem | null) => void;
}

export interface ViewsData {
  // The loaded pages of the shown view; `counts` hold the whole views' sizes.
  items: ConsumableItem[];
  setItems: (update: (items: ConsumableItem[]) => ConsumableItem[]) => void;
  counts: QueueCounts;
  insightsCounts: QueueCounts;
  loading: boolean;
  // Whether the shown view holds rows beyond the loaded pages.
  hasMore: boolean;
  // `onShown` runs in the commit that shows the loaded lists.
  requestLoad: (view: ItemView | undefined, keep: KeepItem, viewOnly?: boolean, onShown?: () => void) => Promise<void>;
  // Loads the next page; answers the loaded rows, or null when nothing was added.
  loadMore: () => Promise<readonly ConsumableItem[] | null>;
  // Loads every remaining page (a reorder needs the whole queue).
  loadRest: () => Promise<readonly ConsumableItem[]>;
  // Shows an action's answer in place; false when only a reload can tell.
  applyItemChange: (before: ConsumableItem, after: ConsumableItem, keep: string | null) => boolean;
}

// What the last load showed, under which filter, and where its next page starts.
interface Shown {
  lists: ShownLists;
  scope: ListScope;
  typeId: string | null;
  filter: string;
  sameFilter: string;
  next: string | null;
  // Changes with every load, so a page asked for before it is dropped.
  load: number;
}

// View loads run one at a time. Requests made while one runs merge into a
// single follow-up: the newest view wins, and a named item to keep is never
// replaced by "whatever is current", so the outcome of the user's own action
// (say the item noted by Delete and next) stands.
export function useViewsData({ api, filters, spaces, latestItemToKeep, setCurrentItem }: ViewsDataInput): ViewsData {
  const [items, setItemsState] = useState<ConsumableItem[]>([]);
  const [counts, setCounts] = useState<QueueCounts>(zeroCounts);
  const [insightsCounts, setInsightsCounts] = useState<QueueCounts>(zeroCounts);
  const [loading, setLoading] = useState(true);
  const [hasMore, setHasMore] = useState(false);
  const queue = useRef<{ running: boolean; pending: Job | null }>({ running: false, pending: null });
  const shown = useRef<Shown | null>(null);
  const loads = useRef(0);
  const more = useRef<Promise<readonly ConsumableItem[] | null> | null>(null);
  const deps = useRef({ api, filters, spaces, latestItemToKeep, setCurrentItem });
  deps.current = { api, filters, spaces, latestItemToKeep, setCurrentItem };

  const load = useCallback(async (view: ItemView, keep: KeepItem, viewOnly: boolean, onShown: Array<() => void>) => {
    const { api: commands, filters: latest, spaces: catalog } = deps.current;
    const { selectedSpaceId: spaceId, selectedSpaceTypeId } = latest.current;
    const typeId = spaceId ? null : selectedSpaceTypeId;
    const last = shown.current;
    const same = last !== null && last.sameFilter === filterKey(null, spaceId, typeId);
    const pageOf = (after: string | null, limit = listPageSize) =>
      commands.listItemsPage({ view, spaceId, spaceTypeId: typeId, limit, after });
    const keepId = () => (keep === keepLatestItem ? deps.current.latestItemToKeep() : keep);

    const [first, viewCounts, allCounts] = await Promise.all([
      pageOf(null),
      viewOnly && same ? null : commands.countItems(spaceId, typeId),
      viewOnly && same ? null : spaceId || typeId ? commands.countItems(null, null) : null,
    ]);
    // A reload of the same view keeps as many rows as were shown, so the
    // current item and the scroll position deep in a long list stay; an item
    // named to keep (an opened search result) is read up to, as its row shows.
    let list = first.items;
    let next = first.next;
    const shownBefore = same && last.lists.view === view ? last.lists.items.length : 0;
    const wanted = keepId();
    const reach = keep !== keepLatestItem && wanted ? maxKeptRows : shownBefore;
    while (next !== null && list.length < reach && !(wanted && list.some((item) => item.id === wanted))) {
      const page = await pageOf(next, maxPageSize);
      list = [...list, ...page.items];
      next = page.next;
    }
    const kept = (() => {
      const id = keepId();
      return id ? list.find((item) => item.id === id) : undefined;
    })();

    let nextCounts: QueueCounts;
    let nextInsights: QueueCounts;
    if (viewCounts) {
      nextCounts = { ...viewCounts, [view]: first.total };
      const insightsFrom = allCounts ?? viewCounts;
      nextInsights = {
        inbox: insightsFrom.inbox,
        questions: insightsFrom.questions,
        starred: 0,
        trash: insightsFrom.trash,
      };
    } else {
      nextCounts = { ...last!.lists.counts, [view]: first.total };
      nextInsights = last!.lists.insightsCounts;
    }
    const spaceIds = typeId
      ? new Set(
          catalog.current
            .filter((space) => space.status === "active" && space.spaceTypeId === typeId)
            .map((space) => space.id),
        )
      : null;
    loads.current += 1;
    shown.current = {
      lists: { view, items: list, counts: nextCounts, insightsCounts: nextInsights },
      scope: { spaceId, spaceIds },
      typeId,
      filter: filterKey(view, spaceId, typeId),
      sameFilter: filterKey(null, spaceId, typeId),
      next,
      load: loads.current,
    };
    // Rendered at once rather than in a later task: a frame painted in
    // between would only show the lists being replaced, and at start-up that
    // frame (the page's first layout) alone costs tens of milliseconds.
    flushSync(() => {
      setCounts(nextCounts);
      setInsightsCounts(nextInsights);
      setItemsState(list);
      setHasMore(next !== null);
      deps.current.setCurrentItem(kept ?? list[0] ?? null);
      for (const show of onShown) show();
    });
  }, []);

  const run = useCallback(
    (job: Job) => {
      const state = queue.current;
      state.running = true;
      // Most loads answer within a frame or two: the spinner shows only for a
      // slower one, so a quick load paints once, with its lists.
      const spinner = setTimeout(() => setLoading(true), spinnerAfterMs);
      load(job.view, job.keep, job.viewOnly, job.shown)
        .then(
          () => job.waiters.forEach((waiter) => waiter.resolve()),
          (error: unknown) => job.waiters.forEach((waiter) => waiter.reject(error)),
        )
        .finally(() => {
          const next = state.pending;
          state.pending = null;
          clearTimeout(spinner);
          if (next) run(next);
          else {
            state.running = false;
            setLoading(false);
          }
        });
    },
    [load],
  );

  const requestLoad = useCallback(
    (view: ItemView | undefined, keep: KeepItem, viewOnly = false, onShown?: () => void) =>
      new Promise<void>((resolve, reject) => {
        const target = view ?? deps.current.filters.current.selectedView;
        const state = queue.current;
        const waiter = { resolve, reject };
        const shown = onShown ? [onShown] : [];
        if (!state.running) {
          run({ view: target, keep, viewOnly, waiters: [waiter], shown });
        } else if (!state.pending) {
          state.pending = { view: target, keep, viewOnly, waiters: [waiter], shown };
        } else {
          state.pending.view = target;
          if (keep !== keepLatestItem) state.pending.keep = keep;
          state.pending.viewOnly &&= viewOnly;
          state.pending.waiters.push(waiter);
          state.pending.shown.push(...shown);
        }
      }),
    [run],
  );

  // Edits in place (a saved body, a new order) keep the shown record current.
  const setItems = useCallback((update: (list: ConsumableItem[]) => ConsumableItem[]) => {
    const last = shown.current;
    if (!last) return setItemsState(update);
    const list = update(last.lists.items as ConsumableItem[]);
    shown.current = { ...last, lists: { ...last.lists, items: list } };
    setItemsState(list);
  }, []);

  const applyChange = useCallback((before: ConsumableItem, after: ConsumableItem, keep: string | null) => {
    const state = queue.current;
    const last = shown.current;
    const { selectedView, selectedSpaceId, selectedSpaceTypeId } = deps.current.filters.current;
    const typeId = selectedSpaceId ? null : selectedSpaceTypeId;
    // A load under way may answer from before the change; it, or a changed
    // filter, leaves the answer to a reload.
    if (state.running || state.pending || !last || last.filter !== filterKey(selectedView, selectedSpaceId, typeId))
      return false;
    const next = applyItemChange(last.lists, before, after, last.scope);
    if (!next) return false;
    shown.current = { ...last, lists: next };
    const list = next.items as ConsumableItem[];
    flushSync(() => {
      setCounts(next.counts);
      setInsightsCounts(next.insightsCounts);
      setItemsState(list);
      deps.current.setCurrentItem((keep ? list.find((item) => item.id === keep) : undefined) ?? list[0] ?? null);
    });
    return true;
  }, []);

  // One page at a time; a load that replaced the lists meanwhile drops the page.
  const loadMore = useCallback(() => {
    if (more.current) return more.current;
    const at = shown.current;
    if (!at || at.next === null) return Promise.resolve(null);
    const call = deps.current.api
      .listItemsPage({
        view: at.lists.view,
        spaceId: at.scope.spaceId,
        spaceTypeId: at.typeId,
        limit: listPageSize,
        after: at.next,
      })
      .then((page) => {
        const now = shown.current;
        if (!now || now.load !== at.load) return null;
        // In-place changes keep the cursor's place; a row they already show is not added twice.
        const present = new Set(now.lists.items.map((item) => item.id));
        const list = [...now.lists.items, ...page.items.filter((item) => !present.has(item.id))] as ConsumableItem[];
        shown.current = { ...now, lists: { ...now.lists, items: list }, next: page.next };
        setItemsState(list);
        setHasMore(page.next !== null);
        return list;
      })
      .finally(() => {
        if (more.current === call) more.current = null;
      });
    more.current = call;
    return call;
  }, []);

  // The rest of the view in the store's largest pages, shown in one render:
  // End and a reorder need the last row, not the rows between.
  const loadRest = useCallback(() => {
    const readRest = async (): Promise<readonly ConsumableItem[]> => {
      for (;;) {
        const at = shown.current;
        if (!at || at.next === null) return at?.lists.items ?? [];
        const pages: ConsumableItem[][] = [];
        let cursor: string | null = at.next;
        while (cursor !== null && shown.current?.load === at.load) {
          const page = await deps.current.api.listItemsPage({
            view: at.lists.view,
            spaceId: at.scope.spaceId,
            spaceTypeId: at.typeId,
            limit: maxPageSize,
            after: cursor,
          });
          pages.push(page.items);
          cursor = page.next;
        }
        const now = shown.current;
        // A load that replaced the lists meanwhile: its view is read on from its own start.
        if (!now || now.load !== at.load) continue;
        const present = new Set(now.lists.items.map((item) => item.id));
        const list = [...now.lists.items] as ConsumableItem[];
        for (const page of pages) for (const item of page) if (!present.has(item.id)) list.push(item);
        shown.current = { ...now, lists: { ...now.lists, items: list }, next: null };
        setItemsState(list);
        setHasMore(false);
        return list;
      }
    };
    // A page under way is let finish first; a page asked for meanwhile waits for the rest.
    const call = (more.current ?? Promise.resolve(null)).then(readRest).finally(() => {
      if (more.current === call) more.current = null;
    });
    more.current = call;
    return call;
  }, []);

  return {
    items,
    setItems,
    counts,
    insightsCounts,
    loading,
    hasMore,
    requestLoad,
    loadMore,
    loadRest,
    applyItemChange: applyChange,
  };
}
