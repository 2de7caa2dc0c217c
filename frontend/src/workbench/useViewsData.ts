import { useCallback, useRef, useState } from "react";
import { flushSync } from "react-dom";
import type { Api } from "../bridge/api";
import type { ItemView } from "../bridge/commands";
import { LIST_PAGE_MAX_LIMIT } from "../bridge/limits.generated";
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
// The first page of a load, which a view switch waits for: a tall window's
// rows and the rows read ahead of a scroll (loadAheadRows), few enough that
// the host answers them in its reply instead of as a parcel the page fetches
// after it, which cost a switch to a long queue a second round trip. The
// next pages come at listPageSize as the list scrolls.
export const firstPageSize = 64;
// How long a load runs before the list shows a spinner.
const spinnerAfterMs = 150;
// The store answers at most this many rows a page.
const maxPageSize = LIST_PAGE_MAX_LIMIT;
// How far a load reads on to find an item named to keep.
const maxKeptRows = 10_000;

function filterKey(view: ItemView | null, spaceId: string | null, typeId: string | null): string {
  return JSON.stringify([view, spaceId, typeId]);
}

// Where the shown list has rows not loaded: `items[at]` and the rows after
// it are the view's end, read backward, and `before` is the cursor of the
// page before them.
export interface ListGap {
  at: number;
  before: string;
}

// The loaded rows from both ends joined: rows named on both sides (the pages
// met) or either side reaching its end closes the gap.
export function joinEnds(
  head: readonly ConsumableItem[],
  next: string | null,
  tail: readonly ConsumableItem[],
  before: string | null,
): { items: ConsumableItem[]; next: string | null; gap: ListGap | null } {
  if (tail.length === 0 || next === null) return { items: [...head], next, gap: null };
  // The rows read from the end reach the start: they are the whole view.
  if (before === null) return { items: [...tail], next: null, gap: null };
  const present = new Set(head.map((item) => item.id));
  if (tail.some((item) => present.has(item.id))) {
    return { items: [...head, ...tail.filter((item) => !present.has(item.id))], next: null, gap: null };
  }
  return { items: [...head, ...tail], next, gap: { at: head.length, before } };
}

export interface ViewsDataInput {
  api: Pick<Api, "listItemsPage" | "listItemsPageBefore" | "countItems">;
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
  // Where the rows not loaded lie when the view's end is loaded too: items
  // before this index are the view's start, the rest its end.
  gapAt: number | null;
  // `onShown` runs in the commit that shows the loaded lists.
  requestLoad: (view: ItemView | undefined, keep: KeepItem, viewOnly?: boolean, onShown?: () => void) => Promise<void>;
  // Loads the next page; answers the loaded rows, or null when nothing was added.
  loadMore: () => Promise<readonly ConsumableItem[] | null>;
  // Loads every remaining page (a reorder needs the whole queue).
  loadRest: () => Promise<readonly ConsumableItem[]>;
  // Loads the view's last page (End), leaving a gap before it; answers the rows.
  loadEnd: () => Promise<readonly ConsumableItem[] | null>;
  // Loads the page before the rows loaded from the end; answers the rows.
  loadBefore: () => Promise<readonly ConsumableItem[] | null>;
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
  gap: ListGap | null;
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
  const [gapAt, setGapAt] = useState<number | null>(null);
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
      pageOf(null, firstPageSize),
      viewOnly && same ? null : commands.countItems(spaceId, typeId),
      viewOnly && same ? null : spaceId || typeId ? commands.countItems(null, null) : null,
    ]);
    // A reload of the same view keeps as many rows as were shown, so the
    // current item and the scroll position deep in a long list stay; an item
    // named to keep (an opened search result) is read up to, as its row shows.
    let list = first.items;
    let next = first.next;
    const again = same && last.lists.view === view;
    const shownBefore = again ? (last.gap?.at ?? last.lists.items.length) : 0;
    const wanted = keepId();
    const reach = keep !== keepLatestItem && wanted ? maxKeptRows : shownBefore;
    while (next !== null && list.length < reach && !(wanted && list.some((item) => item.id === wanted))) {
      const page = await pageOf(next, maxPageSize);
      list = [...list, ...page.items];
      next = page.next;
    }
    // The rows shown from the view's end are read again, as many as were shown.
    let gap: ListGap | null = null;
    if (again && last.gap && next !== null) {
      const tailRows = last.lists.items.length - last.gap.at;
      let tail: ConsumableItem[] = [];
      let before: string | null = null;
      do {
        const page = await commands.listItemsPageBefore({
          view,
          spaceId,
          spaceTypeId: typeId,
          limit: Math.min(maxPageSize, Math.max(1, tailRows - tail.length)),
          before,
        });
        tail = [...page.items, ...tail];
        before = page.next;
      } while (before !== null && tail.length < tailRows);
      ({ items: list, next, gap } = joinEnds(list, next, tail, before));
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
      gap,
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
      setGapAt(gap?.at ?? null);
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
    // A row that left before the gap moves the gap up by one.
    const removed = next.items.length < last.lists.items.length;
    const leftAt = removed ? last.lists.items.findIndex((item) => item.id === before.id) : -1;
    const gap = last.gap && leftAt >= 0 && leftAt < last.gap.at ? { ...last.gap, at: last.gap.at - 1 } : last.gap;
    shown.current = { ...last, lists: next, gap };
    const list = next.items as ConsumableItem[];
    flushSync(() => {
      setGapAt(gap?.at ?? null);
      setCounts(next.counts);
      setInsightsCounts(next.insightsCounts);
      setItemsState(list);
      deps.current.setCurrentItem((keep ? list.find((item) => item.id === keep) : undefined) ?? list[0] ?? null);
    });
    return true;
  }, []);

  const show = useCallback(
    (now: Shown, joined: { items: ConsumableItem[]; next: string | null; gap: ListGap | null }) => {
      shown.current = { ...now, lists: { ...now.lists, items: joined.items }, next: joined.next, gap: joined.gap };
      // Shown in the same task, so whoever asked for the rows finds them laid out.
      flushSync(() => {
        setItemsState(joined.items);
        setHasMore(joined.next !== null);
        setGapAt(joined.gap?.at ?? null);
      });
      return joined.items;
    },
    [],
  );

  // A page read backward, before `before` (the view's end for null), joined
  // to what is shown; one page at a time, dropped when a load replaced the lists.
  const readBackward = useCallback(
    (pick: (at: Shown) => { before: string | null } | null) => {
      // A page under way is let finish first.
      if (more.current) return more.current.then((): Promise<readonly ConsumableItem[] | null> => readBackward(pick));
      const at = shown.current;
      const from = at ? pick(at) : null;
      if (!at || !from) return Promise.resolve(null);
      const call = deps.current.api
        .listItemsPageBefore({
          view: at.lists.view,
          spaceId: at.scope.spaceId,
          spaceTypeId: at.typeId,
          limit: listPageSize,
          before: from.before,
        })
        .then((page) => {
          const now = shown.current;
          if (!now || now.load !== at.load) return null;
          const loaded = now.lists.items;
          const split = now.gap?.at ?? loaded.length;
          return show(
            now,
            joinEnds(loaded.slice(0, split), now.next, [...page.items, ...loaded.slice(split)], page.next),
          );
        })
        .finally(() => {
          if (more.current === call) more.current = null;
        });
      more.current = call;
      return call;
    },
    [show],
  );
  // End needs the view's last rows only, not those between: one page from the end.
  const loadEnd = useCallback(
    () => readBackward((at) => (at.next !== null && at.gap === null ? { before: null } : null)),
    [readBackward],
  );
  const loadBefore = useCallback(
    () => readBackward((at) => (at.gap ? { before: at.gap.before } : null)),
    [readBackward],
  );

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
        const split = now.gap?.at ?? now.lists.items.length;
        const loaded = now.lists.items;
        // In-place changes keep the cursor's place; a row they already show is not added twice.
        const present = new Set(loaded.slice(0, split).map((item) => item.id));
        const head = [...loaded.slice(0, split), ...page.items.filter((item) => !present.has(item.id))];
        const joined = now.gap
          ? joinEnds(head, page.next, loaded.slice(split), now.gap.before)
          : { items: head, next: page.next, gap: null };
        return show(now, joined);
      })
      .finally(() => {
        if (more.current === call) more.current = null;
      });
    more.current = call;
    return call;
  }, [show]);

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
        // The rows shown from the view's end are read again among the pages.
        const head = now.lists.items.slice(0, now.gap?.at ?? now.lists.items.length);
        const present = new Set(head.map((item) => item.id));
        const list = [...head] as ConsumableItem[];
        for (const page of pages) for (const item of page) if (!present.has(item.id)) list.push(item);
        return show(now, { items: list, next: null, gap: null });
      }
    };
    // A page under way is let finish first; a page asked for meanwhile waits for the rest.
    const call = (more.current ?? Promise.resolve(null)).then(readRest).finally(() => {
      if (more.current === call) more.current = null;
    });
    more.current = call;
    return call;
  }, [show]);

  return {
    items,
    setItems,
    counts,
    insightsCounts,
    loading,
    hasMore,
    gapAt,
    requestLoad,
    loadMore,
    loadRest,
    loadEnd,
    loadBefore,
    applyItemChange: applyChange,
  };
}
